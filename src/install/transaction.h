#pragma once
// One change of one tool in the host wrapped in a transaction record (core/transaction_record.h):
// written "prepared" before the first host command, then ended by the forward step's state, or
// "failed" with the error and the outcome of the undo that tries to put the previous marketplace
// and plugin back. Runs on the job thread with the install lock held.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/transaction_record.h"
#include "host/plugin_commands.h"
#include "install/tool_result.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane {

inline constexpr const char* INSTALLED_MESSAGE = "Installed. Open a fresh local chat to use it.";
inline constexpr const char* NO_PREVIOUS_ROOT_NOTE = "No previous marketplace root was recorded.";
inline constexpr const char* RESTORED_NOTE = "Previous marketplace and plugin restored.";

// The host commands of one attempt, and how to take them back after they failed (the note
// that says how that went, or a failure that leaves the record "prepared").
struct HostChange {
  std::function<Result<void>()> forward;
  std::function<Result<std::string>()> undo;
};

// Writes `record` (its "at" set now, "state" "prepared") to a new file
// "transactions/{id}-{random}.json" in `data_dir`, runs `change.forward`, and marks the record
// `done_state` and gives `done` when it succeeded; otherwise runs `change.undo` and marks it
// "failed" with "error" and "rollback", giving a failure "{error} {note}". A record write that
// fails gives its failure text as the tool's message; when the first write fails no host command
// has run. An undo that fails gives its failure and leaves the record "prepared".
ToolResult run_transaction(const std::filesystem::path& data_dir, TransactionRecord record, const HostChange& change,
                           std::string_view done_state, const ToolResult& done);

// The install of one tool: an install record holding `previous_entry`, `previous_root` and the
// package folder; install_into_host forward, roll_back as the undo; "installed" with
// INSTALLED_MESSAGE when it went through.
ToolResult install_transaction(const std::filesystem::path& data_dir, const HostCli& host, const Json& tool,
                               std::string_view id, const std::filesystem::path& package_folder,
                               const Json* previous_entry, const std::optional<std::string>& previous_root);

// Puts the previous marketplace and plugin back after a failed sequence: removes the
// registration by the previous "marketplaceName" (its outcome ignored), registers the previous
// root again and adds the plugin again. Gives the rollback note; without a previous root it runs
// nothing. A previous entry without "marketplaceName" gives "Missing marketplaceName" as a
// failure.
Result<std::string> roll_back(const HostCli& host, const Json& tool, const Json* previous_entry,
                              const std::optional<std::string>& previous_root);

// One change's record kept open while the job's confirming list decides it: "prepared" is
// written by begin, before the first host command; end or end_failed writes the last state.
class OpenTransaction {
 public:
  // Writes `record` (its "at" set now, "state" "prepared") to a new file
  // "transactions/{id}-{random}.json"; its failure text when it cannot.
  static Result<OpenTransaction> begin(const std::filesystem::path& data_dir, TransactionRecord record);
  // The record as `state` ("installed", "removed").
  Result<void> end(std::string_view state);
  // The record as "failed" with `error` and the undo's `note`.
  Result<void> end_failed(const std::string& error, const std::string& note);

 private:
  OpenTransaction(std::filesystem::path path, TransactionRecord record)
      : path_(std::move(path)), record_(std::move(record)) {}
  std::filesystem::path path_;
  TransactionRecord record_;
};

// The install's host commands without their confirmation: unregister the previous entry's
// marketplace (when given), register `package_folder`, add the tool by its "selector" and check
// the add reply's version. Gives the name the host registered the folder under. The first
// failing step's message ends it; nothing is undone here.
Result<std::string> register_and_add(const Json* previous_entry, const HostCli& host,
                                     const std::filesystem::path& package_folder, const Json& tool);

// Whether the list shows the tool installed at its version and enabled: "Host did not report
// the installed plugin" or "Host did not confirm the expected enabled installation" when not.
Result<void> confirm_installed(const Json& list, const Json& tool);

inline constexpr const char* ADDED_REMOVED_NOTE = "The marketplace and plugin setup had added were removed.";

// Takes back an install the host accepted: removes the plugin and the marketplace registered as
// `added_marketplace` (outcomes ignored: the list decides), then puts the previous marketplace
// and plugin back as roll_back does. Without a previous entry the note is ADDED_REMOVED_NOTE.
Result<std::string> take_back_install(const HostCli& host, const Json& tool, const std::string& added_marketplace,
                                      const Json* previous_entry, const std::optional<std::string>& previous_root);

}  // namespace corvane
