#include "install/remove_job.h"

#include <algorithm>

#include "collection/manifest.h"
#include "collection/package_cleanup.h"
#include "host/host_entry.h"
#include "host/plugin_commands.h"
#include "install/host_write.h"
#include "install/transaction.h"
#include "status/classification.h"

namespace corvane {
namespace {

// The forward step: the plugin goes, then its marketplace, and a fresh list must not show it.
// That list is kept in `confirmed`: it says which package copies the host still uses.
Result<void> remove_from_host(const HostCli& host, const Json& tool, const std::string& marketplace,
                              Json& confirmed) {
  if (auto removed = host.remove_plugin(tool); !removed) return fail(removed.error());
  if (auto removed = host.remove_marketplace(marketplace); !removed) return fail(removed.error());
  auto list = host.list();
  if (!list) return fail(list.error());
  if (find_host_entry(*list, tool)) return fail("Host still lists the plugin after removing it");
  confirmed = std::move(*list);
  return {};
}

std::string with_cleanup(std::string message, const CopyCleanup& cleanup) {
  if (cleanup.freed_bytes > 0) message += " Freed " + size_text(cleanup.freed_bytes) + " of package copies.";
  for (const std::string& failure : cleanup.failures) message += " Could not delete the package copy " + failure + ".";
  return message;
}

// The host phase of one removal, with the installation lock held.
ToolResult removal_host_phase(const SetupContext& context, const HostCli& host, const Json& tool,
                              const std::string& id) {
  auto list = host.list();
  if (!list) return ToolResult::failure(list.error());
  if (classify_tool(*list, tool) == ToolState::legacy) return ToolResult::failure(LEGACY_PRESERVED_MESSAGE);
  const Json* found = find_host_entry(*list, tool);
  if (!found) {
    // A removal cut short after the host let go of the tool left its copy: it goes now.
    (void)delete_unused_copies(context.data_dir, id, marketplace_roots(*list));
    return ToolResult::complete(REASON_NOT_INSTALLED, NOT_INSTALLED_MESSAGE);
  }
  const Json entry = *found;
  const std::optional<std::string> root = marketplace_source_path(entry);
  if (!root || !is_own_package_copy(context.data_dir, id, *root))
    return ToolResult::complete(REASON_FOREIGN_PRESERVED, FOREIGN_PRESERVED_MESSAGE);
  auto marketplace = required_string(entry, "marketplaceName");
  if (!marketplace) return ToolResult::failure(marketplace.error());

  TransactionRecord record;
  record.kind = REMOVE_JOB.transaction_kind;
  record.id = id;
  record.selector = member(tool, "selector");
  record.previous = entry;
  record.previous_root = root;
  Json confirmed;
  const HostChange change{[&] { return remove_from_host(host, tool, *marketplace, confirmed); },
                          [&] { return roll_back(host, tool, &entry, root); }};
  ToolResult result = run_transaction(context.data_dir, std::move(record), change, TRANSACTION_REMOVED,
                                      ToolResult::complete(REASON_REMOVED, REMOVED_MESSAGE));
  if (result.reason != REASON_REMOVED) return result;

  result.message =
      with_cleanup(result.message, delete_unused_copies(context.data_dir, id, marketplace_roots(confirmed)));
  return result;
}

ToolResult remove_tool(SetupContext& context, const std::string& id) {
  auto found = find_tool(context.collection, id);
  if (!found) return ToolResult::failure(found.error());
  append_working_event(context, id, "Checking current host state…");
  auto host = host_cli(context);
  if (!host) return ToolResult::failure(HOST_NOT_FOUND_MESSAGE);
  return with_host_write_lock(context, id, [&] { return removal_host_phase(context, *host, found->get(), id); });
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

const JobKind REMOVE_JOB{
    .name = JOB_REMOVE,
    .transaction_kind = TRANSACTION_REMOVE,
    .work = removal_work,
    .step = remove_tool,
    .receipt = ReceiptExclusions::kept,
    .empty_selection_allowed = false,
    .directory_tool_only_with_all = true,
    .kit_entry = KitEntryRule::forgotten,
    .flag = "--uninstall",
    .directory_tool_refusal = "corvane-tools is removed only with --uninstall all",
    .start_failure = "Setup could not start the removal. Try again.",
};

}  // namespace corvane
