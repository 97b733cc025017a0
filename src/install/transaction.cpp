#include "install/transaction.h"

#include "core/clock.h"
#include "core/record_write.h"
#include "platform/os.h"

namespace corvane {

Result<std::string> roll_back(const HostCli& host, const Json& tool, const Json* previous_entry,
                              const std::optional<std::string>& previous_root) {
  // A previous root exists exactly when a previous entry does: the marketplace checks refuse an
  // entry without one.
  if (!previous_root || !previous_entry) return std::string(NO_PREVIOUS_ROOT_NOTE);
  auto name = required_string(*previous_entry, "marketplaceName");
  if (!name) return fail(name.error());

  // Whatever the failed sequence left registered under that name goes first; the host refuses
  // a second marketplace of the same name. Its outcome does not matter: the add decides.
  (void)host.remove_marketplace(*name);
  auto restored = host.add_marketplace(os::path_from_text(*previous_root));
  if (restored) restored = host.add_plugin(tool);
  if (!restored) return "Rollback needs attention: " + restored.error();
  return std::string(RESTORED_NOTE);
}

ToolResult run_transaction(const std::filesystem::path& data_dir, TransactionRecord record, const HostChange& change,
                           std::string_view done_state, const ToolResult& done) {
  record.at = unix_now();
  record.state = TRANSACTION_PREPARED;
  const auto path = transactions_dir(data_dir) / os::path_from_text(record.id + "-" + random_hex() + ".json");
  if (auto written = write_json_atomically(path, record.to_json()); !written) return ToolResult::failure(written.error());

  auto forward = change.forward();
  if (forward) {
    record.state = done_state;
    if (auto written = write_json_atomically(path, record.to_json()); !written)
      return ToolResult::failure(written.error());
    return done;
  }

  const std::string& error = forward.error();
  auto note = change.undo();
  if (!note) return ToolResult::failure(note.error());
  record.state = TRANSACTION_FAILED;
  record.error = error;
  record.rollback = *note;
  if (auto written = write_json_atomically(path, record.to_json()); !written) return ToolResult::failure(written.error());
  return ToolResult::failure(error + " " + *note);
}

ToolResult install_transaction(const std::filesystem::path& data_dir, const HostCli& host, const Json& tool,
                               std::string_view id, const std::filesystem::path& package_folder,
                               const Json* previous_entry, const std::optional<std::string>& previous_root) {
  TransactionRecord record;
  record.kind = TRANSACTION_INSTALL;
  record.id = id;
  record.selector = member(tool, "selector");
  record.previous = previous_entry ? *previous_entry : Json(nullptr);
  record.previous_root = previous_root;
  record.staged_root = os::path_to_text(package_folder);
  const HostChange change{
      [&] { return install_into_host(previous_entry, host, package_folder, tool); },
      [&] { return roll_back(host, tool, previous_entry, previous_root); }};
  return run_transaction(data_dir, std::move(record), change, TRANSACTION_INSTALLED,
                         ToolResult::complete(REASON_INSTALLED, INSTALLED_MESSAGE));
}

}  // namespace corvane
