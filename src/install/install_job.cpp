#include "install/install_job.h"

#include <algorithm>

#include "collection/manifest.h"
#include "collection/package_cleanup.h"
#include "collection/package_copy.h"
#include "host/host_entry.h"
#include "host/plugin_commands.h"
#include "install/kit_files.h"
#include "install/marketplace_catalog.h"
#include "install/host_write.h"
#include "install/tool_result.h"
#include "install/transaction.h"
#include "platform/os.h"
#include "status/classification.h"

namespace corvane {
namespace {

// What the first host list says about a tool: go on with the install, or end with a result.
std::optional<ToolResult> preserved_result(ToolState state) {
  switch (state) {
    case ToolState::installed:
      return ToolResult::complete(REASON_ALREADY_INSTALLED,
                                  "Already installed; existing source and enabled choice preserved.");
    case ToolState::newer:
      return ToolResult::complete(REASON_NEWER_PRESERVED, "A newer version is installed; preserved.");
    case ToolState::disabled:
      return ToolResult::complete(REASON_DISABLED_PRESERVED,
                                  "Disabled in the host; preserved. Enable it in plugin settings when wanted.");
    case ToolState::legacy:
      return ToolResult::failure(
          "An installation with the same name uses a different identity. Keep it, or remove that plugin in the "
          "host before installing this release. Saved records are separate; setup has not changed them.");
    case ToolState::conflict:
      return ToolResult::failure("Installed version could not be compared safely; unchanged.");
    case ToolState::available:
    case ToolState::update:
    case ToolState::host_missing:
      break;
  }
  return std::nullopt;
}

// After a confirmed install or update, under the lock: the tool's package copies that no host
// marketplace uses any more (earlier versions) go, and a working event says what was freed.
void delete_earlier_copies(SetupContext& context, const HostCli& host, std::string_view id,
                           const std::filesystem::path& package_folder) {
  // Most installs leave no other copy: then the host is not asked again.
  const auto copies = os::list_directory(context.data_dir / "packages");
  const bool others = std::ranges::any_of(copies, [&](const std::filesystem::path& copy) {
    return copy.filename() != package_folder.filename() && is_package_copy_of(os::path_to_text(copy.filename()), id);
  });
  if (!others) return;
  auto list = host.list();
  if (!list) return;  // unsure what the host uses: every copy stays
  const CopyCleanup cleanup = delete_unused_copies(context.data_dir, id, marketplace_roots(*list));
  if (cleanup.freed_bytes > 0)
    append_working_event(context, id, "Deleted earlier package copies; freed " + size_text(cleanup.freed_bytes) + ".");
  for (const std::string& failure : cleanup.failures)
    append_working_event(context, id, "Could not delete the earlier package copy " + failure + ".");
}

// The host phase, with the installation lock held. The lock is removed whatever happens here,
// before the tool's final event; only a lock whose record could not be written stays.
ToolResult run_host_phase(SetupContext& context, const HostCli& host, const Json& tool,
                          std::string_view id, const std::filesystem::path& package_folder) {
  auto list = host.list();
  if (!list) return ToolResult::failure(list.error());
  const ToolState state = classify_tool(*list, tool);
  // Another setup reached the end this one wanted meanwhile.
  if (state == ToolState::installed) return *preserved_result(state);
  if (state != ToolState::available && state != ToolState::update)
    return ToolResult::host_changed(tool_state_text(state));

  std::optional<Json> previous_entry;
  std::optional<std::string> previous_root;
  if (const Json* entry = find_host_entry(*list, tool)) {
    previous_entry = *entry;
    previous_root = marketplace_source_path(*entry);
    if (auto checked = check_previous_marketplace(*previous_entry, previous_root, tool); !checked)
      return ToolResult::failure(checked.error());
  }
  ToolResult result = install_transaction(context.data_dir, host, tool, id, package_folder,
                                          previous_entry ? &*previous_entry : nullptr, previous_root);
  if (result.reason == REASON_INSTALLED) delete_earlier_copies(context, host, id, package_folder);
  return result;
}

ToolResult install_tool(SetupContext& context, const std::string& work_id) {
  auto found = find_tool(context.collection, work_id);
  if (!found) return ToolResult::failure(found.error());
  const Json& tool = found->get();
  append_working_event(context, work_id, "Checking package and current host state…");

  auto id = required_string(tool, "id");
  if (!id) return ToolResult::failure(id.error());
  auto list = list_host_plugins(context);
  if (!list) return ToolResult::failure(list.error());
  if (auto preserved = preserved_result(classify_tool(*list, tool))) return *preserved;

  auto files = obtain_verified_files(context, tool, *id);
  if (!files) return ToolResult::failure(files.error());
  auto package_folder = ensure_package_copy(context.data_dir, tool, *id, *files);
  if (!package_folder) return ToolResult::failure(package_folder.error());
  // The bytes are on disk now; a package is not held in memory through the host phase.
  files->clear();
  files->shrink_to_fit();

  // The list above came from this program, so a host is known here.
  const HostCli host(*context.host_program);
  return with_host_write_lock(context, *id, [&] { return run_host_phase(context, host, tool, *id, *package_folder); });
}

}  // namespace

void run_install_job(SharedContext context, std::vector<std::string> selection, BusyClaim busy) {
  (void)install_tools(*context, std::move(selection), std::move(busy));
}

JobSummary install_tools(SetupContext& context, std::vector<std::string> selection, BusyClaim busy) {
  return run_job(context, INSTALL_JOB, std::move(selection), false, std::move(busy));
}

namespace {

std::vector<std::string> install_work(const std::vector<std::string>& ids, bool /*all*/) {
  std::vector<std::string> work = ids;
  if (std::ranges::find(work, DIRECTORY_TOOL_ID) == work.end()) work.emplace_back(DIRECTORY_TOOL_ID);
  return work;
}

}  // namespace

const JobKind INSTALL_JOB{
    .name = JOB_INSTALL,
    .transaction_kind = TRANSACTION_INSTALL,
    .work = install_work,
    .step = install_tool,
    .receipt = ReceiptExclusions::from_request,
    .empty_selection_allowed = true,
    .directory_tool_only_with_all = false,
    .kit_entry = KitEntryRule::registered,
    .flag = "--install",
    .directory_tool_refusal = "",
    .start_failure = "Setup could not start the installation. Try again.",
};

}  // namespace corvane
