#include "install/install_job.h"

#include <algorithm>
#include <memory>

#include "collection/manifest.h"
#include "collection/package_cleanup.h"
#include "collection/package_copy.h"
#include "collection/payload.h"
#include "collection/relative_path.h"
#include "host/host_entry.h"
#include "host/plugin_commands.h"
#include "install/download.h"
#include "install/marketplace_catalog.h"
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

// The package's checked bytes: from the kit folder for a full offline kit, else downloaded.
Result<VerifiedFiles> obtain_verified_files(SetupContext& context, const Json& tool, std::string_view id) {
  auto payload = required_string(tool, "payload");
  if (!payload) return fail(payload.error());
  auto relative = check_relative_path(*payload);
  if (!relative) return fail(relative.error());
  // The manifest's text is UTF-8; a plain string would be read in the C library's code page.
  if (os::is_directory(context.kit_dir / os::path_from_text(*relative))) return verify_payload(context.kit_dir, tool);
  return download_package(context, tool, id);
}

// After a confirmed install or update, under the lock: the tool's package copies that no host
// marketplace in the job's confirming list uses any more (earlier versions) go, and a working
// event says what was freed.
void delete_earlier_copies(SetupContext& context, std::string_view id, const std::filesystem::path& package_folder,
                           const Json& list) {
  const auto copies = os::list_directory(context.data_dir / "packages");
  const bool others = std::ranges::any_of(copies, [&](const std::filesystem::path& copy) {
    return copy.filename() != package_folder.filename() &&
           is_package_copy_of(os::path_to_text(copy.filename()), id, context.data_dir / "packages");
  });
  if (!others) return;
  const CopyCleanup cleanup = delete_unused_copies(context.data_dir, id, marketplace_roots(list));
  if (cleanup.freed_bytes > 0)
    append_working_event(context, id, "Deleted earlier package copies; freed " + size_text(cleanup.freed_bytes) + ".");
  for (const std::string& failure : cleanup.failures)
    append_working_event(context, id, "Could not delete the earlier package copy " + failure + ".");
}

// Under the lock, with the job's first list: a tool already as asked (or one setup must not
// touch) ends here; a missing or older one goes on to be prepared and installed.
std::optional<ToolResult> classify_install(SetupContext& context, const std::string& id, const Json& list) {
  auto found = find_tool(context.collection, id);
  if (!found) return ToolResult::failure(found.error());
  const ToolState state = classify_tool(list, found->get());
  if (auto preserved = preserved_result(state)) return preserved;
  if (state == ToolState::available || state == ToolState::update) return std::nullopt;
  return ToolResult::another_setup(REASON_HOST_CHANGED, std::string(HOST_CHANGED_PREFIX) +
                                                            std::string(tool_state_text(state)) +
                                                            "; preserved. Refresh before retrying.");
}

// On the preparing worker: the package verified (or downloaded) and copied into the data
// directory; the package folder is what the host phase registers.
PreparedTool prepare_install(SetupContext& context, const std::string& id) {
  auto found = find_tool(context.collection, id);
  if (!found) return {ToolResult::failure(found.error()), {}};
  const Json& tool = found->get();
  auto tool_id = required_string(tool, "id");
  if (!tool_id) return {ToolResult::failure(tool_id.error()), {}};
  auto files = obtain_verified_files(context, tool, *tool_id);
  if (!files) return {ToolResult::failure(files.error()), {}};
  auto package_folder = ensure_package_copy(context.data_dir, tool, *tool_id, *files);
  if (!package_folder) return {ToolResult::failure(package_folder.error()), {}};
  // The bytes are on disk now; a package is not held in memory through the host phase.
  return {std::nullopt, *package_folder};
}

// The host phase of one install, with the install lock held: a transaction record, the previous
// marketplace replaced by the package copy and the plugin added; the job's confirming list
// decides the record's end.
HostStep run_host_phase(SetupContext& context, const HostCli& host, const std::string& id, const Json& first_list,
                        PreparedTool& prepared) {
  auto found = find_tool(context.collection, id);
  if (!found) return {ToolResult::failure(found.error()), std::nullopt};
  const Json* tool = &found->get();
  const auto package_folder = std::any_cast<std::filesystem::path>(prepared.made);

  auto previous_entry = std::make_shared<std::optional<Json>>();
  std::optional<std::string> previous_root;
  if (const Json* entry = find_host_entry(first_list, *tool)) {
    *previous_entry = *entry;
    previous_root = marketplace_source_path(*entry);
    if (auto checked = check_previous_marketplace(*entry, previous_root, *tool); !checked)
      return {ToolResult::failure(checked.error()), std::nullopt};
  }
  auto previous = [previous_entry] { return *previous_entry ? &**previous_entry : nullptr; };

  TransactionRecord record;
  record.kind = TRANSACTION_INSTALL;
  record.id = id;
  record.selector = member(*tool, "selector");
  record.previous = *previous_entry ? **previous_entry : Json(nullptr);
  record.previous_root = previous_root;
  record.staged_root = os::path_to_text(package_folder);
  auto begun = OpenTransaction::begin(context.data_dir, std::move(record));
  if (!begun) return {ToolResult::failure(begun.error()), std::nullopt};
  auto transaction = std::make_shared<OpenTransaction>(std::move(*begun));

  auto added = register_and_add(previous(), host, package_folder, *tool);
  if (!added) {
    auto note = roll_back(host, *tool, previous(), previous_root);
    if (!note) return {ToolResult::failure(note.error()), std::nullopt};
    if (auto written = transaction->end_failed(added.error(), *note); !written)
      return {ToolResult::failure(written.error()), std::nullopt};
    return {ToolResult::failure(added.error() + " " + *note), std::nullopt};
  }
  auto marketplace = std::make_shared<std::string>(*added);

  PendingChange change;
  change.check = [tool](const Json& list) { return confirm_installed(list, *tool); };
  change.undo = [&host, tool, marketplace, previous, previous_root] {
    return take_back_install(host, *tool, *marketplace, previous(), previous_root);
  };
  change.redo = [&host, tool, marketplace, previous, package_folder]() -> Result<void> {
    auto again = register_and_add(previous(), host, package_folder, *tool);
    if (!again) return fail(again.error());
    *marketplace = *again;
    return {};
  };
  change.confirmed = [&context, transaction, id, package_folder](const Json& list) {
    if (auto written = transaction->end(TRANSACTION_INSTALLED); !written) return ToolResult::failure(written.error());
    delete_earlier_copies(context, id, package_folder, list);
    return ToolResult::complete(REASON_INSTALLED, INSTALLED_MESSAGE);
  };
  change.failed = [transaction](const std::string& error, const Result<std::string>& note) {
    if (!note) return ToolResult::failure(note.error());
    if (auto written = transaction->end_failed(error, *note); !written) return ToolResult::failure(written.error());
    return ToolResult::failure(error + " " + *note);
  };
  return {ToolResult::complete(REASON_INSTALLED, INSTALLED_MESSAGE), std::move(change)};
}

// Without the lock: a plain list still proves a tool already as asked.
std::optional<ToolResult> settle_install_unlocked(SetupContext& context, const std::string& id, const Json& list) {
  auto found = find_tool(context.collection, id);
  if (!found) return std::nullopt;
  return preserved_result(classify_tool(list, found->get()));
}

}  // namespace

void run_install_job(SharedContext context, std::vector<std::string> selection, BusyClaim busy) {
  (void)install_tools(*context, std::move(selection), std::move(busy));
}

JobSummary install_tools(SetupContext& context, std::vector<std::string> selection, BusyClaim busy) {
  JobKind kind;
  kind.kind = JOB_INSTALL;
  kind.work = selection;
  kind.requested = std::move(selection);
  if (std::ranges::find(kind.work, DIRECTORY_TOOL_ID) == kind.work.end()) kind.work.emplace_back(DIRECTORY_TOOL_ID);
  kind.checking_message = "Checking package and current host state…";
  kind.classify = classify_install;
  kind.prepare = prepare_install;
  kind.host_phase = run_host_phase;
  kind.settle_unlocked = [&context](const std::string& id, const Json& list) {
    return settle_install_unlocked(context, id, list);
  };
  return run_job(context, std::move(kind), std::move(busy));
}

}  // namespace corvane
