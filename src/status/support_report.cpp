/*
 * Builds one plain-text report by appending sections to a single string in a fixed order. The
 * state snapshot is taken first and supplies the tool list, the host error and the busy flag; the
 * other sections read the host program, the kit folder and the data directory themselves. Each
 * section helper writes its own heading and turns a failed read into text, so one unreadable file
 * does not cost the reader the sections after it. Since the sections are read one after another,
 * they can describe slightly different moments while a job is running.
 */
#include "status/support_report.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "collection/manifest.h"
#include "collection/package_cleanup.h"
#include "core/data_files.h"
#include "core/json_file.h"
#include "core/kit_identity.h"
#include "core/program_version.h"
#include "core/run_logs.h"
#include "core/transaction_record.h"
#include "host/plugin_commands.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/system_info.h"
#include "status/install_lock.h"
#include "status/leftovers.h"
#include "status/state_snapshot.h"
#include "util/text.h"

namespace corvane {
namespace {

constexpr const char* COLLECTION_FILE_NAME = "collection.json";

// Lets a value of any JSON type be printed, so a record with an unexpected shape still gives a
// line. Strings appear without quotes, an absent member shows as "none" because member gives null
// for it, and the number 3 prints as 3.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "none";
  return compact_text(value);
}


// "unknown" means that no host program was found, "unavailable (why)" that one was found but the
// query failed. The answer is trimmed because a program's output commonly ends in a line break,
// which would split the report line.
std::string host_version(const SetupContext& context) {
  const auto host = host_cli(context);
  if (!host) return "unknown";
  RunRequest request;
  request.program = host->program();
  request.arguments = {"--version"};
  request.timeout_seconds = HOST_COMMAND_TIMEOUT_SECONDS;
  auto answer = run_process(request);
  if (!answer) return "unavailable (" + trim_unicode(answer.error()) + ")";
  return trim_unicode(*answer);
}

// Hashes the raw bytes on disk rather than the parsed context.collection, so even a changed space
// gives another digest.
std::string manifest_digest(const SetupContext& context) {
  auto bytes = os::read_file(context.kit_dir / COLLECTION_FILE_NAME);
  if (!bytes) return "unavailable (" + bytes.error() + ")";
  return sha256_hex(*bytes);
}

void append_tools(std::string& out, const Json& snapshot) {
  out += "\nTools in the host:\n";
  for (const Json& tool : member(snapshot, "tools")) {
    out += "  " + text_of(member(tool, "id")) + " " + text_of(member(tool, "version")) + ": " +
           text_of(member(tool, "state"));
    // Null covers both an absent member and an explicit null, and then the bracket is left out.
    // With an installed version a line reads, for example, "  a 2.0: update (host has 1.0)".
    const Json& installed = member(tool, "installedVersion");
    if (!installed.is_null()) out += " (host has " + text_of(installed) + ")";
    out += "\n";
  }
}

// The receipt as it is on disk: none when there is no file, else its outcomes or why it could
// not be read (the page's snapshot shows an unreadable receipt as none).
void append_receipt(std::string& out, const SetupContext& context) {
  out += "\nLast receipt:";
  // This kit's own receipt, or the one every kit shared before kits had their own.
  auto path = kit_receipt_path(context);
  if (!os::exists(path)) path = shared_receipt_path(context.data_dir);
  if (!os::exists(path)) {
    out += " none\n";
    return;
  }
  auto receipt = read_json_file(path);
  if (!receipt) {
    out += " unreadable: " + receipt.error() + "\n";
    return;
  }
  // A reference into *receipt, so the receipt must outlive the loop below. A file whose root is
  // not an object also ends here, since member gives null for it.
  const Json& outcomes = member(*receipt, "outcomes");
  if (!outcomes.is_array()) {
    out += " unreadable: no outcomes\n";
    return;
  }
  out += " observed at " + text_of(member(*receipt, "observedAt"));
  // Receipts written before jobs had a kind are installs.
  const Json& kind = member(*receipt, "kind");
  // The type is tested before get, which would throw for a number or an object.
  out += kind.is_string() ? " (" + kind.get<std::string>() + ")\n" : std::string("\n");
  for (const Json& outcome : outcomes)
    out += "  " + text_of(member(outcome, "id")) + ": " + text_of(member(outcome, "status")) + ": " +
           text_of(member(outcome, "message")) + "\n";
}

// The newest record per tool by its "at", later files winning ties by their write time.
void append_transactions(std::string& out, const std::filesystem::path& data_dir) {
  // The best candidate so far for one tool: `at` decides first, and `written` is looked at only
  // when two records have the same `at`.
  struct Newest {
    std::uint64_t at = 0;
    std::int64_t written = 0;
    std::string file;
    TransactionRecord record;
  };
  // Keyed by the id's text, so the report lists tools in byte order of their ids; records without
  // an id share the key "none".
  std::map<std::string, Newest> newest;
  std::vector<std::string> skipped;  // "FILE: unreadable: why", in name order
  for (const auto& path : os::list_directory(transactions_dir(data_dir))) {
    if (path.extension() != ".json") continue;
    auto json = read_json_file(path);
    if (!json || !json->is_object()) {
      skipped.push_back(os::name_text(path) + ": unreadable: " + (json ? std::string("not a JSON object") : json.error()));
      continue;
    }
    TransactionRecord record = TransactionRecord::from_json(*json);
    // A write time that cannot be read counts as 0, so such a file loses a tie against one with a
    // later time.
    const std::int64_t written = os::last_write_time(path).value_or(0);
    const std::string id = text_of(member(*json, "id"));
    auto found = newest.find(id);
    // The stored entry stays if its `at` is greater, or equal with a strictly later write time.
    // With (at 5, written 10) stored, (4, 99) is passed over and (5, 12) replaces it; when both
    // values are equal, the file listed later wins.
    if (found != newest.end() &&
        (found->second.at > record.at || (found->second.at == record.at && found->second.written > written)))
      continue;
    const std::uint64_t at = record.at;
    newest[id] = Newest{at, written, os::name_text(path), std::move(record)};
  }
  out += "\nNewest transaction record per tool:";
  // A record that could not be read may have been the newest: the ones shown are then older.
  std::ranges::sort(skipped);
  const std::string skipped_text = skipped.empty() ? std::string()
      : "  skipped " + std::to_string(skipped.size()) + " record(s) that could not be read; the newest may be among them\n";
  // Called on both ways out, so a directory holding only unreadable records prints "none" and then
  // names them. It adds nothing when no record was skipped.
  auto append_skipped = [&] {
    out += skipped_text;
    for (const std::string& line : skipped) out += "    " + line + "\n";
  };
  if (newest.empty()) {
    out += " none\n";
    append_skipped();
    return;
  }
  out += "\n";
  for (const auto& [id, entry] : newest) {
    const TransactionRecord& record = entry.record;
    out += "  " + id + ": " + (record.state.empty() ? "null" : record.state) + " at " + std::to_string(record.at) +
           " (" + record.kind + ", " + entry.file + ")\n";
    if (record.error) out += "    error: " + *record.error + "\n";
    if (record.rollback) out += "    rollback: " + *record.rollback + "\n";
  }
  append_skipped();
}

// Writes one line that grows clause by clause: the file's presence, the record as read, then its
// writer. "present" speaks only of the file; whether a process still stands behind it is told by
// the last clause.
void append_lock(std::string& out, const std::filesystem::path& data_dir) {
  const auto path = lock_record_path(data_dir);
  out += "\nInstallation lock: ";
  if (!os::exists(path)) {
    out += "none\n";
    return;
  }
  out += "present (" + os::path_to_text(path) + ")";
  auto record = read_json_file(path);
  if (!record) {
    out += ", unreadable: " + record.error() + "\n";
    return;
  }
  out += ", record " + compact_text(*record);
  if (auto pid = lock_owner_pid(*record)) {
    // There are three answers: the check failed, the writer runs, or it has ended. The failure
    // must be ruled out first, because *running has a value only without an error.
    auto running = lock_record_writer_running(*pid, *record);
    if (!running) out += ", writer " + std::to_string(*pid) + ": " + running.error();
    else if (*running && *pid == os::current_pid()) out += ", held by this setup";
    else out += ", writer " + std::to_string(*pid) + (*running ? " is running" : " has ended");
  } else {
    out += ", no verifiable owner";
  }
  out += "\n";
}

void append_leftovers(std::string& out, const std::filesystem::path& data_dir) {
  const std::vector<Leftover> found = find_leftovers(data_dir);
  out += "\nLeftover temporary and staging files:";
  if (found.empty()) {
    out += " none\n";
    return;
  }
  out += "\n";
  for (const Leftover& leftover : found) out += "  " + leftover.name + " (" + size_text(leftover.bytes) + ")\n";
}

}  // namespace

std::string build_support_report(SetupContext& context) {
  const Json snapshot = build_state_snapshot(context);
  std::string out = "Corvane Tools Setup support report\n";
  out += "Program version: " + std::string(PROGRAM_VERSION) + "\n";
  out += "Kit version: " + text_of(member(context.collection, "version")) + "\n";
  out += "Manifest SHA-256: " + manifest_digest(context) + "\n";
  out += "Operating system: " + os::operating_system_text() + "\n";
  out += "Data directory: " + os::path_to_text(context.data_dir) + "\n";
  out += "Kit folder: " + os::path_to_text(context.kit_dir) + "\n";
  const auto run_log = newest_run_log(context.data_dir);
  out += "Newest run log: " + (run_log ? os::path_to_text(*run_log) : std::string("none")) + "\n";
  const auto host = host_cli(context);
  out += "Host program: " + (host ? os::path_to_text(host->program()) : std::string("not found")) + "\n";
  out += "Host version: " + host_version(context) + "\n";
  const Json& host_error = member(snapshot, "hostError");
  out += "Host plugin list: " + (host_error.is_null() ? std::string("read") : "failed: " + text_of(host_error)) + "\n";
  // Comparing with true instead of calling get means an absent "busy" counts as "no" and does not
  // throw.
  out += std::string("Setup working now: ") + (member(snapshot, "busy") == true ? "yes" : "no") + "\n";
  append_tools(out, snapshot);
  append_receipt(out, context);
  append_transactions(out, context.data_dir);
  append_lock(out, context.data_dir);
  append_leftovers(out, context.data_dir);
  return out;
}

}  // namespace corvane
