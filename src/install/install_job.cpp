#include "install/install_job.h"

#include <algorithm>
#include <map>
#include <memory>

#include "collection/manifest.h"
#include "collection/package_cleanup.h"
#include "collection/package_copy.h"
#include "collection/payload.h"
#include "collection/relative_path.h"
#include "core/data_files.h"
#include "host/host_entry.h"
#include "host/plugin_commands.h"
#include "install/host_mend.h"
#include "install/marketplace_catalog.h"
#include "install/package_preparation.h"
#include "install/repair_job.h"
#include "install/tool_result.h"
#include "install/transaction.h"
#include "platform/os.h"
#include "status/classification.h"

namespace corvane {
namespace {

// The start of an installed tool's result when its package copy no longer matched the kit and
// the install repaired it; the repair's own words follow.
constexpr const char* INSTALL_REPAIRED_MESSAGE =
    "Already installed, but its package copy no longer matched this kit; repaired.";
constexpr const char* STAYS_DISABLED_NOTE = "It stays disabled in the host, as you chose.";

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

// After a confirmed install or update, under the lock: the tool's package copies that nothing in
// the host uses any more (earlier versions) go, and a working event says what was freed. What is
// in use is every installed entry's folder in the job's confirming list and every registered
// marketplace's folder; the host is asked for the latter only when such a copy exists.
void delete_earlier_copies(SetupContext& context, const HostCli& host, std::string_view id,
                           const std::filesystem::path& package_folder, const Json& list) {
  const auto copies = os::list_directory(packages_dir(context.data_dir));
  const bool others = std::ranges::any_of(copies, [&](const std::filesystem::path& copy) {
    return copy.filename() != package_folder.filename() &&
           is_package_copy_of(os::name_text(copy), id, packages_dir(context.data_dir));
  });
  if (!others) return;
  auto in_use = roots_in_use(host, list);
  if (!in_use) return;  // unsure what the host uses: every copy stays
  const CopyCleanup cleanup = delete_unused_copies(context.data_dir, id, *in_use);
  if (cleanup.freed_bytes > 0)
    append_working_event(context, id, "Deleted earlier package copies; freed " + size_text(cleanup.freed_bytes) + ".");
  for (const std::string& failure : cleanup.failures)
    append_working_event(context, id, "Could not delete the earlier package copy " + failure + ".");
}

// The tools of one install that the host already lists from this kit's own package copy, each
// with the result it ends with when that copy still matches the kit (already installed, or
// disabled and preserved). Written by classify on the job thread before the first preparation
// starts, and only read after that (by the preparing worker and the host phases): the worker's
// start orders its reads after every write.
using CopiesToJudge = std::map<std::string, ToolResult>;

// Under the lock, with the job's first list: a tool already as asked (or one setup must not
// touch) ends here; a missing or older one goes on to be prepared and installed, and so does one
// installed from this kit's copy, whose copy is judged before it is called already installed.
std::optional<ToolResult> classify_install(SetupContext& context, const std::string& id, const Json& list,
                                           CopiesToJudge& judged) {
  auto found = find_tool(context.collection, id);
  if (!found) return ToolResult::failure(found.error());
  const ToolState state = classify_tool(list, found->get());
  if (auto preserved = preserved_result(state)) {
    if ((state == ToolState::installed || state == ToolState::disabled) &&
        installed_from_this_kits_copy(context, list, found->get(), id)) {
      judged.insert_or_assign(id, std::move(*preserved));
      return std::nullopt;
    }
    return preserved;
  }
  if (state == ToolState::available || state == ToolState::update) return std::nullopt;
  return ToolResult::host_changed(tool_state_text(state));
}

// On the preparing worker, for a tool installed from this kit's copy: the copy compared with the
// manifest's digests, as a repair compares it. A whole copy (that the job's first list did not
// have to rebuild) ends the tool as it stands; a damaged or missing one is rebuilt from the kit
// and the host phase repairs the installation.
PreparedTool judge_installed_copy(SetupContext& context, const Json& tool, const std::string& id,
                                  const ToolResult& as_it_stands) {
  RepairPreparation prepared = prepare_repair(context, tool, id);
  if (prepared.result) return {std::move(prepared.result), {}};
  if (prepared.found == CopyCondition::intact && !mended_in_this_job(context, id)) return {as_it_stands, {}};
  return {std::nullopt, std::move(prepared)};
}

// The repair's host phase for an installed tool whose copy no longer matched the kit; its
// result says that the install found the copy so.
ToolResult repair_on_install(SetupContext& context, const HostCli& host, const Json& first_list, const Json& tool,
                             const std::string& id, const RepairPreparation& prepared,
                             const ToolResult& as_it_stands) {
  ToolResult result = repair_host_phase(context, host, first_list, tool, id, prepared);
  if (result.reason == REASON_INTACT) return as_it_stands;
  if (result.reason != REASON_REPAIRED) return result;
  result.message = std::string(INSTALL_REPAIRED_MESSAGE) + " " + result.message;
  if (as_it_stands.reason == REASON_DISABLED_PRESERVED) result.message += " " + std::string(STAYS_DISABLED_NOTE);
  return result;
}

// On the preparing worker: the package verified (or downloaded) and copied into the data
// directory; the package folder is what the host phase registers.
PreparedTool prepare_install(SetupContext& context, const std::string& id, const CopiesToJudge& judged) {
  auto found = find_tool(context.collection, id);
  if (!found) return {ToolResult::failure(found.error()), {}};
  const Json& tool = found->get();
  if (auto installed = judged.find(id); installed != judged.end())
    return judge_installed_copy(context, tool, id, installed->second);
  auto tool_id = required_string(tool, "id");
  if (!tool_id) return {ToolResult::failure(tool_id.error()), {}};
  auto package_folder = prepare_package_copy(context, tool, *tool_id);
  if (!package_folder) return {ToolResult::failure(package_folder.error()), {}};
  return {std::nullopt, *package_folder};
}

// The host phase of one install, with the install lock held: a transaction record, the previous
// marketplace replaced by the package copy and the plugin added; the job's confirming list
// decides the record's end.
HostStep run_host_phase(SetupContext& context, const HostCli& host, const std::string& id, const Json& first_list,
                        PreparedTool& prepared, const CopiesToJudge& judged) {
  auto found = find_tool(context.collection, id);
  if (!found) return {ToolResult::failure(found.error()), std::nullopt};
  const Json* tool = &found->get();
  if (const auto* repair = std::any_cast<RepairPreparation>(&prepared.made))
    return {repair_on_install(context, host, first_list, *tool, id, *repair, judged.at(id)), std::nullopt};
  // The copy was prepared before this host phase; an older setup's cleanup may have deleted it
  // since, or it was cut short: it must be there and finished before the host is given it.
  auto ready = ready_package_copy(context, *tool, id, std::any_cast<std::filesystem::path>(prepared.made));
  if (!ready) return {ToolResult::failure(ready.error()), std::nullopt};
  const std::filesystem::path package_folder = std::move(*ready);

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
  change.confirmed = [&context, &host, transaction, id, package_folder](const Json& list) {
    if (auto written = transaction->end(TRANSACTION_INSTALLED); !written) return ToolResult::failure(written.error());
    delete_earlier_copies(context, host, id, package_folder, list);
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

// The install's steps: the selection with the directory tool added at the end when not named.
JobSteps install_steps(SetupContext& context, std::vector<std::string> selection, bool /*all*/) {
  JobSteps steps;
  steps.kind = JOB_INSTALL;
  steps.work = selection;
  steps.requested = std::move(selection);
  if (std::ranges::find(steps.work, DIRECTORY_TOOL_ID) == steps.work.end()) steps.work.emplace_back(DIRECTORY_TOOL_ID);
  steps.checking_message = "Checking package and current host state…";
  steps.receipt = ReceiptExclusions::from_request;
  auto judged = std::make_shared<CopiesToJudge>();
  steps.classify = [judged](SetupContext& context, const std::string& id, const Json& list) {
    return classify_install(context, id, list, *judged);
  };
  steps.prepare = [judged](SetupContext& context, const std::string& id) {
    return prepare_install(context, id, *judged);
  };
  steps.host_phase = [judged](SetupContext& context, const HostCli& host, const std::string& id,
                              const Json& first_list, PreparedTool& prepared) {
    return run_host_phase(context, host, id, first_list, prepared, *judged);
  };
  steps.settle_unlocked = [&context](const std::string& id, const Json& list) {
    return settle_install_unlocked(context, id, list);
  };
  return steps;
}

void run_install_job(SharedContext context, std::vector<std::string> selection, BusyClaim busy) {
  (void)install_tools(*context, std::move(selection), std::move(busy));
}

JobSummary install_tools(SetupContext& context, std::vector<std::string> selection, BusyClaim busy) {
  return run_job(context, INSTALL_JOB, std::move(selection), false, std::move(busy));
}

const JobKind INSTALL_JOB{
    .name = JOB_INSTALL,
    .transaction_kind = TRANSACTION_INSTALL,
    .steps = install_steps,
    .empty_selection_allowed = true,
    .directory_tool_only_with_all = false,
    .flag = "--install",
    .directory_tool_refusal = "",
    .start_failure = "Setup could not start the installation. Try again.",
};

}  // namespace corvane
