#include "install/remove_job.h"

#include <algorithm>
#include <memory>

#include "collection/manifest.h"
#include "collection/package_cleanup.h"
#include "host/host_entry.h"
#include "host/plugin_commands.h"
#include "install/kept_setup.h"
#include "install/purge.h"
#include "install/removal_finish.h"
#include "install/transaction.h"
#include "status/classification.h"

namespace corvane {
namespace {

// The forward step: the plugin goes, then its marketplace; the job's confirming list must no
// longer show it.
Result<void> remove_from_host(const HostCli& host, const Json& tool, const std::string& marketplace) {
  if (auto removed = host.remove_plugin(tool); !removed) return fail(removed.error());
  if (auto removed = host.remove_marketplace(marketplace); !removed) return fail(removed.error());
  return {};
}

// Under the lock, with the job's first list: a tool not in the host, of another identity or
// installed from elsewhere ends here; one installed from setup's own copy goes on.
std::optional<ToolResult> classify_removal(SetupContext& context, const std::string& id, const Json& list) {
  auto found = find_tool(context.collection, id);
  if (!found) return ToolResult::failure(found.error());
  const Json& tool = found->get();
  if (classify_tool(list, tool) == ToolState::legacy) return ToolResult::failure(LEGACY_PRESERVED_MESSAGE);
  const Json* entry = find_host_entry(list, tool);
  // Not listed: the host phase finishes whatever an earlier removal left (a marketplace still
  // registered at the tool's copy, the copy itself, a record left "prepared").
  if (!entry) return std::nullopt;
  const std::optional<std::string> root = marketplace_source_path(*entry);
  if (!root || !is_own_package_copy(context.data_dir, id, *root))
    return ToolResult::complete(REASON_FOREIGN_PRESERVED, FOREIGN_PRESERVED_MESSAGE);
  return std::nullopt;
}

// The host phase of one removal, with the install lock held.
HostStep removal_host_phase(SetupContext& context, const HostCli& host, const std::string& id, const Json& first_list,
                            PreparedTool&) {
  auto found = find_tool(context.collection, id);
  if (!found) return {ToolResult::failure(found.error()), std::nullopt};
  const Json* tool = &found->get();
  const Json* in_list = find_host_entry(first_list, *tool);
  // The host's own "plugin remove" keeps the marketplace registered, and so does a removal killed
  // between its commands: that registration goes before the copy it points at.
  if (!in_list) return {finish_removal_without_plugin(context.data_dir, host, *tool, id, first_list), std::nullopt};
  auto entry = std::make_shared<const Json>(*in_list);
  const std::optional<std::string> root = marketplace_source_path(*entry);
  auto marketplace = required_string(*entry, "marketplaceName");
  if (!marketplace) return {ToolResult::failure(marketplace.error()), std::nullopt};

  TransactionRecord record;
  record.kind = TRANSACTION_REMOVE;
  record.id = id;
  record.selector = member(*tool, "selector");
  record.previous = *entry;
  record.previous_root = root;
  auto begun = OpenTransaction::begin(context.data_dir, std::move(record));
  if (!begun) return {ToolResult::failure(begun.error()), std::nullopt};
  auto transaction = std::make_shared<OpenTransaction>(std::move(*begun));

  auto undo = [&host, tool, entry, root] { return roll_back(host, *tool, entry.get(), root); };
  if (auto removed = remove_from_host(host, *tool, *marketplace); !removed) {
    auto note = undo();
    if (!note) return {ToolResult::failure(note.error()), std::nullopt};
    if (auto written = transaction->end_failed(removed.error(), *note); !written)
      return {ToolResult::failure(written.error()), std::nullopt};
    return {ToolResult::failure(removed.error() + " " + *note), std::nullopt};
  }

  PendingChange change;
  change.check = [tool](const Json& list) -> Result<void> {
    if (find_host_entry(list, *tool)) return fail("Host still lists the plugin after removing it");
    return {};
  };
  change.undo = undo;
  change.redo = [&host, tool, name = *marketplace] { return remove_from_host(host, *tool, name); };
  change.confirmed = [&context, &host, transaction, id](const Json& list) {
    if (auto written = transaction->end(TRANSACTION_REMOVED); !written) return ToolResult::failure(written.error());
    close_prepared_removals(context.data_dir, id);
    // A copy goes only when neither an installed entry nor a registered marketplace uses it; when
    // the host cannot say which marketplaces it has, every copy stays.
    auto in_use = roots_in_use(host, list);
    if (!in_use) return ToolResult::complete(REASON_REMOVED, REMOVED_MESSAGE);
    return ToolResult::complete(REASON_REMOVED,
                                with_cleanup(REMOVED_MESSAGE, delete_unused_copies(context.data_dir, id, *in_use)));
  };
  change.failed = [transaction](const std::string& error, const Result<std::string>& note) {
    if (!note) return ToolResult::failure(note.error());
    if (auto written = transaction->end_failed(error, *note); !written) return ToolResult::failure(written.error());
    return ToolResult::failure(error + " " + *note);
  };
  return {ToolResult::complete(REASON_REMOVED, REMOVED_MESSAGE), std::move(change)};
}

}  // namespace

std::vector<std::string> removal_work(const std::vector<std::string>& ids, bool all) {
  std::vector<std::string> work;
  for (const std::string& id : ids)
    if (id != DIRECTORY_TOOL_ID) work.push_back(id);
  if (all) work.emplace_back(DIRECTORY_TOOL_ID);
  return work;
}

void run_remove_job(SharedContext context, std::vector<std::string> ids, bool all, BusyClaim busy) {
  (void)remove_tools(*context, std::move(ids), all, std::move(busy));
}

JobSummary remove_tools(SetupContext& context, std::vector<std::string> ids, bool all, BusyClaim busy) {
  return run_job(context, REMOVE_JOB, std::move(ids), all, std::move(busy));
}

namespace {

// The removal's steps: the ids without the directory tool, which goes last and only with "all",
// and only when no other kit installed here still has a tool in the host (it goes with the last
// kit that uses it).
JobSteps removal_steps(SetupContext& context, std::vector<std::string> ids, bool all) {
  if (all && other_kits_share_data_dir(context))
    if (auto list = list_host_plugins(context); list && other_kit_uses_directory_tool(context, *list)) all = false;
  JobSteps steps;
  steps.kind = JOB_REMOVE;
  steps.work = removal_work(ids, all);
  steps.requested = std::move(ids);
  steps.checking_message = "Checking current host state…";
  steps.receipt = ReceiptExclusions::kept_adding_removed;
  steps.classify = classify_removal;
  // Nothing to make ahead: a removal only runs host commands.
  steps.prepare = [](SetupContext&, const std::string&) { return PreparedTool{}; };
  steps.host_phase = removal_host_phase;
  return steps;
}

}  // namespace

const JobKind REMOVE_JOB{
    .name = JOB_REMOVE,
    .transaction_kind = TRANSACTION_REMOVE,
    .steps = removal_steps,
    .empty_selection_allowed = false,
    .directory_tool_only_with_all = true,
    .flag = "--uninstall",
    .directory_tool_refusal = "corvane-tools is removed only with --uninstall all",
    .start_failure = "Setup could not start the removal. Try again.",
};

}  // namespace corvane
