/*
 * Finishes removals whose plugin the host has already dropped, and tidies the records and package
 * copies they leave. finish_removal_without_plugin asks the host for its marketplaces, unregisters
 * the tool's own ones in a transaction, then deletes unused copies and closes prepared records.
 * That closing comes last and only on success, so a removal that fails earlier keeps its
 * "prepared" records and tools_with_prepared_removals still reports it. Closing and reporting
 * share one scan of the transactions folder.
 */
#include "install/removal_finish.h"

#include <algorithm>

#include "core/json_file.h"
#include "core/record_write.h"
#include "core/transaction_record.h"
#include "install/remove_job.h"
#include "install/transaction.h"
#include "platform/os.h"

namespace corvane {
namespace {

// Every transaction record of a removal still "prepared", with its file and what it holds.
template <class Visit>
void for_each_prepared_removal(const std::filesystem::path& data_dir, Visit visit) {
  for (const std::filesystem::path& path : os::list_directory(transactions_dir(data_dir))) {
    if (!os::name_text(path).ends_with(".json")) continue;
    auto stored = read_json_file(path);
    // A file that cannot be read or is not an object is passed over, so one bad record does not
    // stop the scan.
    if (!stored || !stored->is_object()) continue;
    const TransactionRecord read = TransactionRecord::from_json(*stored);
    if (read.kind == TRANSACTION_REMOVE && read.state == TRANSACTION_PREPARED) visit(path, read.id, *stored);
  }
}

// Whether a registration named `name` is still in the marketplace list.
bool still_registered(const Json& marketplace_list, const std::string& name) {
  return std::ranges::any_of(registered_marketplaces(marketplace_list),
                             [&](const RegisteredMarketplace& marketplace) { return marketplace.name == name; });
}

}  // namespace

std::vector<RegisteredMarketplace> own_registrations(const std::filesystem::path& data_dir, std::string_view id,
                                                     const Json& marketplace_list) {
  std::vector<RegisteredMarketplace> own;
  for (RegisteredMarketplace& marketplace : registered_marketplaces(marketplace_list))
    if (is_own_package_copy(data_dir, id, marketplace.root)) own.push_back(std::move(marketplace));
  return own;
}

ToolResult finish_removal_without_plugin(const std::filesystem::path& data_dir, const HostCli& host, const Json& tool,
                                         const std::string& id, const Json& host_list) {
  auto registered = host.list_marketplaces();
  if (!registered) return ToolResult::failure(registered.error());
  const std::vector<RegisteredMarketplace> own = own_registrations(data_dir, id, *registered);
  if (own.empty()) {
    // A removal cut short after the host let go of the tool's marketplace left its copy: it goes now.
    auto in_use = marketplace_roots(host_list);
    // An installed entry and a registration can each hold a copy in use, so the roots of both
    // lists count before anything is deleted.
    for (RegisteredMarketplace& marketplace : registered_marketplaces(*registered))
      in_use.push_back(std::move(marketplace.root));
    (void)delete_unused_copies(data_dir, id, in_use);
    close_prepared_removals(data_dir, id);
    return ToolResult::complete(REASON_NOT_INSTALLED, NOT_INSTALLED_MESSAGE);
  }

  TransactionRecord record;
  record.kind = TRANSACTION_REMOVE;
  record.id = id;
  record.selector = member(tool, "selector");
  record.previous = nullptr;
  // The record names only the first registration's folder; the undo works from `removed`, which
  // covers each one taken out.
  record.previous_root = own.front().root;
  // Both lists live outside the steps because they carry results onward: `removed` from the
  // forward step to the undo, `in_use` from the forward step to the cleanup after the transaction.
  std::vector<RegisteredMarketplace> removed;
  std::vector<std::string> in_use;
  const auto forward = [&]() -> Result<void> {
    for (const RegisteredMarketplace& marketplace : own) {
      if (auto done = host.remove_marketplace(marketplace.name); !done) return fail(done.error());
      // Noted only after the host succeeded: if A goes and B fails, `removed` holds A alone and
      // the undo registers only A again.
      removed.push_back(marketplace);
    }
    auto list = host.list();
    if (!list) return fail(list.error());
    auto after = host.list_marketplaces();
    if (!after) return fail(after.error());
    for (const RegisteredMarketplace& marketplace : own)
      if (still_registered(*after, marketplace.name))
        return fail("Host still lists the marketplace " + marketplace.name + " after removing it");
    // Taken from the lists fetched after the removal, so the folders just unregistered no longer
    // count as in use through their old registrations and their copies can go.
    in_use = marketplace_roots(*list);
    for (RegisteredMarketplace& marketplace : registered_marketplaces(*after)) in_use.push_back(std::move(marketplace.root));
    return {};
  };
  const auto undo = [&]() -> Result<std::string> {
    // The first registration that cannot be restored ends the undo, and its error goes into the
    // returned text.
    for (const RegisteredMarketplace& marketplace : removed)
      if (auto restored = host.add_marketplace(os::path_from_text(marketplace.root)); !restored)
        return "Rollback needs attention: " + restored.error();
    return std::string(REGISTRATION_RESTORED_NOTE);
  };
  ToolResult result = run_transaction(data_dir, std::move(record), HostChange{forward, undo}, TRANSACTION_REMOVED,
                                      ToolResult::complete(REASON_REMOVED, REMOVED_MESSAGE));
  // Any other ending skips the cleanup: the copies stay on disk, where a restored registration may
  // point at them, and the prepared records stay open.
  if (result.reason != REASON_REMOVED) return result;
  result.message = with_cleanup(result.message, delete_unused_copies(data_dir, id, in_use));
  close_prepared_removals(data_dir, id);
  return result;
}

void close_prepared_removals(const std::filesystem::path& data_dir, std::string_view id) {
  for_each_prepared_removal(data_dir, [&](const std::filesystem::path& path, const std::string& tool, Json stored) {
    if (tool != id) return;
    // `stored` is this callback's own copy of the whole record, so changing one member and writing
    // it all back keeps the others. A failed write is ignored and leaves the record to be found by
    // the next scan.
    stored["state"] = std::string(TRANSACTION_REMOVED);
    (void)write_json_atomically(path, stored);
  });
}

std::vector<std::string> tools_with_prepared_removals(const std::filesystem::path& data_dir) {
  std::vector<std::string> ids;
  for_each_prepared_removal(data_dir, [&](const std::filesystem::path&, const std::string& tool, const Json&) {
    if (!tool.empty()) ids.push_back(tool);
  });
  // std::unique drops only neighbouring repeats, so the sort must come first: b, a, b becomes a,
  // b, b and then a, b.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string with_cleanup(std::string message, const CopyCleanup& cleanup) {
  // With nothing freed and no failures the message comes back unchanged; otherwise each failure
  // adds a sentence of its own.
  if (cleanup.freed_bytes > 0) message += " Freed " + size_text(cleanup.freed_bytes) + " of package copies.";
  for (const std::string& failure : cleanup.failures) message += " Could not delete the package copy " + failure + ".";
  return message;
}

}  // namespace corvane
