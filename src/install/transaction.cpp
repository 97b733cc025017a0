/*
 * Changes one tool in the host under a record on disk, so that an interrupted run leaves a file
 * telling what was under way. run_transaction takes the change to its end in one call, with a
 * forward step and an undo. OpenTransaction instead keeps the record open across calls, so that
 * register_and_add can be judged by confirm_installed from a later list and reversed by
 * take_back_install. Both ways of undoing rely on roll_back to restore a previous entry.
 */
#include "install/transaction.h"

#include "core/clock.h"
#include "core/data_files.h"
#include "core/record_write.h"
#include "host/host_entry.h"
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
  // The plugin is added only once its marketplace is registered again. A failure of either command
  // becomes a note rather than a failed Result, so run_transaction still closes the record as
  // failed and keeps the text in its rollback field.
  auto restored = host.add_marketplace(os::path_from_text(*previous_root));
  if (restored) restored = host.add_plugin(tool);
  if (!restored) return "Rollback needs attention: " + restored.error();
  return std::string(RESTORED_NOTE);
}

ToolResult run_transaction(const std::filesystem::path& data_dir, TransactionRecord record, const HostChange& change,
                           std::string_view done_state, const ToolResult& done) {
  record.at = unix_now();
  record.state = TRANSACTION_PREPARED;
  // The path is fixed once, so the later writes replace this same file; the random part keeps
  // another attempt with the same id from reusing its name.
  const auto path = transactions_dir(data_dir) / os::path_from_text(transaction_record_name(record.id, random_hex()));
  if (auto written = write_json_atomically(path, record.to_json()); !written) return ToolResult::failure(written.error());

  auto forward = change.forward();
  if (forward) {
    // The undo belongs to a failed forward step only: when this write fails, the host keeps the
    // change although the tool is reported as failed.
    record.state = done_state;
    if (auto written = write_json_atomically(path, record.to_json()); !written)
      return ToolResult::failure(written.error());
    return done;
  }

  const std::string& error = forward.error();
  auto note = change.undo();
  // With roll_back as the undo, this is reached when the previous entry has no marketplaceName.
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
  // Both lambdas capture by reference, which holds because run_transaction calls them before it
  // returns; a HostChange kept longer would refer to dead parameters.
  const HostChange change{
      [&] { return install_into_host(previous_entry, host, package_folder, tool); },
      [&] { return roll_back(host, tool, previous_entry, previous_root); }};
  return run_transaction(data_dir, std::move(record), change, TRANSACTION_INSTALLED,
                         ToolResult::complete(REASON_INSTALLED, INSTALLED_MESSAGE));
}

// An OpenTransaction exists only after its prepared record was written, so host commands must wait
// until this has succeeded.
Result<OpenTransaction> OpenTransaction::begin(const std::filesystem::path& data_dir, TransactionRecord record) {
  record.at = unix_now();
  record.state = TRANSACTION_PREPARED;
  auto path = transactions_dir(data_dir) / os::path_from_text(transaction_record_name(record.id, random_hex()));
  if (auto written = write_json_atomically(path, record.to_json()); !written) return fail(written.error());
  return OpenTransaction(std::move(path), std::move(record));
}

// Rewrites the file made by begin; the record's time stays that of the start.
Result<void> OpenTransaction::end(std::string_view state) {
  record_.state = state;
  return write_json_atomically(path_, record_.to_json());
}

Result<void> OpenTransaction::end_failed(const std::string& error, const std::string& note) {
  record_.state = TRANSACTION_FAILED;
  record_.error = error;
  record_.rollback = note;
  return write_json_atomically(path_, record_.to_json());
}

Result<std::string> register_and_add(const Json* previous_entry, const HostCli& host,
                                     const std::filesystem::path& package_folder, const Json& tool) {
  if (previous_entry) {
    // The host refuses a second marketplace of the same name, so the old one goes first.
    auto name = required_string(*previous_entry, "marketplaceName");
    // The name is checked before the first command, so an entry without one fails with the host
    // untouched.
    if (!name) return fail(name.error());
    // Unlike in roll_back, a failed removal stops the sequence here, before anything new is
    // registered.
    if (auto removed = host.remove_marketplace(*name); !removed) return fail(removed.error());
  }
  auto added = host.add_marketplace(package_folder);
  if (!added) return fail(added.error());
  auto install = host.add_plugin(tool);
  if (!install) return fail(install.error());
  // The host has already accepted the plugin at this point, so a mismatch leaves it and the new
  // marketplace in place for the caller to take back.
  if (!json_equal(member(*install, "version"), member(tool, "version"))) return fail("Host installed an unexpected version");
  // A reply without a text name is no error; the empty result makes take_back_install skip the
  // removal by that name.
  const Json& name = member(*added, "marketplaceName");
  return name.is_string() ? name.get<std::string>() : std::string();
}

Result<void> confirm_installed(const Json& list, const Json& tool) {
  const Json* entry = find_host_entry(list, tool);
  if (!entry) return fail("Host did not report the installed plugin");
  if (!json_equal(member(*entry, "version"), member(tool, "version")) || !json_equal(member(*entry, "enabled"), Json(true)))
    return fail("Host did not confirm the expected enabled installation");
  return {};
}

Result<std::string> take_back_install(const HostCli& host, const Json& tool, const std::string& added_marketplace,
                                      const Json* previous_entry, const std::optional<std::string>& previous_root) {
  (void)host.remove_plugin(tool);
  // roll_back unregisters only the previous name. If the folder was added as "b" and the previous
  // entry was "a", "b" would stay registered without this step.
  if (!added_marketplace.empty()) (void)host.remove_marketplace(added_marketplace);
  if (!previous_entry) return std::string(ADDED_REMOVED_NOTE);
  return roll_back(host, tool, previous_entry, previous_root);
}

}  // namespace corvane
