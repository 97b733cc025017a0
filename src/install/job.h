#pragma once
// The one job engine behind every job kind (install, remove, repair): the job record, the install
// lock held once for the whole job, one host list at the start, each tool's preparation running
// one tool ahead of the host commands, each tool's host phase, one confirming list at the end,
// one final event and one receipt outcome per tool, the receipt, the finish and the release of
// `busy`. A kind is one JobKind value (its name, its work-list rule and steps, its receipt rule
// and its texts); the page, the command line and run_job all dispatch on it, so a new kind is a
// new JobKind and its steps.
//
// What a kind's steps supply (JobSteps): its work list, and per tool
//   classify   - under the lock, with the job's first list: the tool's result when it ends there
//                (already as asked, preserved, refused), or none when it needs work;
//   prepare    - on the preparing worker, while the previous tool's host commands run: whatever
//                the host phase needs that is not a host command (verify, download, copy);
//   host_phase - under the lock, with the first list: the tool's host commands in their own
//                transaction, giving either a final result or a change the end list confirms;
//   settle_unlocked (optional) - when the lock could not be had: the result a plain list proves
//                without any change (a tool already as asked), else the tool ends lock-held.
#include <any>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "host/plugin_commands.h"
#include "install/receipt.h"
#include "install/tool_result.h"

namespace corvane {

inline constexpr std::string_view WAITING_FOR_LOCK_MESSAGE = "Waiting for another setup to finish…";
inline constexpr std::string_view REASON_LOCK_RECOVERED = "lock-recovered";
inline constexpr const char* LOCK_RECORD_SET_ASIDE_MESSAGE =
    "The installation lock of a setup that has ended was set aside; the lock and the host state were saved in the "
    "data directory.";

// What a tool's preparation made: its result when it ends there (a package that does not
// verify), else whatever the kind's host phase reads back (a package folder).
struct PreparedTool {
  std::optional<ToolResult> ended;
  std::any made;
};

// A host change the job's confirming list decides. Each function runs on the job thread with the
// lock held.
struct PendingChange {
  // Whether the list shows the change; the message saying what it shows instead.
  std::function<Result<void>(const Json& list)> check;
  // Takes the change back; the note saying how that went, or a failure when it could not.
  std::function<Result<std::string>()> undo;
  // Puts a change taken back in again (it was taken back only while looking for the change that
  // left the host unable to list).
  std::function<Result<void>()> redo;
  // The tool's result once the list showed the change (its record is ended there).
  std::function<ToolResult(const Json& list)> confirmed;
  // The tool's result after the change was taken back: `error` says why, `note` how the undo went.
  std::function<ToolResult(const std::string& error, const Result<std::string>& note)> failed;
};

// A host phase's answer: a final result, or a change to confirm.
struct HostStep {
  ToolResult result;
  std::optional<PendingChange> change;
};

struct JobSteps {
  std::string_view kind;               // JOB_INSTALL, JOB_REMOVE, JOB_REPAIR
  std::vector<std::string> work;       // the tools, in the order they run
  std::vector<std::string> requested;  // the ids as asked for (the receipt's choice)
  std::string_view checking_message;   // each tool's first working event
  ReceiptExclusions receipt = ReceiptExclusions::from_request;

  std::function<std::optional<ToolResult>(SetupContext&, const std::string& id, const Json& first_list)> classify;
  std::function<PreparedTool(SetupContext&, const std::string& id)> prepare;
  std::function<HostStep(SetupContext&, const HostCli&, const std::string& id, const Json& first_list,
                         PreparedTool& prepared)>
      host_phase;
  std::function<std::optional<ToolResult>(const std::string& id, const Json& list)> settle_unlocked;
};

struct JobSummary {
  std::vector<ToolOutcome> outcomes;  // one per work-list entry, in order
  bool receipt_saved = true;
  // Setup's own steps after the tools that did not end complete (the receipt, the kit's
  // uninstall path), each as its "setup" event said, id "setup".
  std::vector<ToolOutcome> setup_failures;
};

// Runs a job of `steps` on the calling thread:
//  - begins the record; with no host program every tool fails with HOST_NOT_FOUND_MESSAGE;
//  - takes the install lock once, waiting up to the context's lock_wait_seconds with one
//    "Waiting for another setup to finish…" event (REASON_WAITING) on the first tool; when it
//    cannot be had each tool ends lock-held (LOCK_HELD_MESSAGE, or what settle_unlocked proves
//    from one list), and when the system refuses it each tool fails with the system's error;
//  - a left-behind record found under the lock is set aside with a recovery record and a
//    "setup" working event (REASON_LOCK_RECOVERED);
//  - one list; each tool classified; the others prepared (one ahead, on one worker) and taken
//    through their host phase in order; one confirming list at the end. When that list fails,
//    the changes are taken back newest first, with a list after each, until it loads: the change
//    taken back last is the one that broke it and fails with the host's error and the undo's
//    note; the others are put in again one by one, each confirmed by a list;
//  - still under the lock, the kit's uninstall path follows the host's last list
//    (settle_uninstall_path): its note becomes a "setup" working event, its failure a "setup"
//    failed event and one of the summary's setup_failures;
//  - releases the lock after the last host command; final events go out in work order (a tool
//    whose change awaits the confirming list holds back the ones after it); writes the
//    receipt (a failure adds a "setup" event), finishes the record and releases `busy` last.
// Anything a kind's function throws ends that tool failed; the job goes on.
JobSummary run_job(SetupContext& context, JobSteps steps, BusyClaim busy);

struct JobKind {
  // The record's and the receipt's "kind", and the page's route: "install", "remove", "repair".
  std::string_view name;
  // The "kind" of the transaction records its steps write.
  std::string_view transaction_kind;
  // The job's steps for the ids a front checked (every kit tool in manifest order when `all`):
  // its work list, receipt rule and per-tool functions.
  JobSteps (*steps)(SetupContext& context, std::vector<std::string> ids, bool all);
  // Whether a front may ask for no tool at all (an install then installs the directory tool).
  bool empty_selection_allowed;
  // Whether the directory tool may be named only through "all" (it goes with the whole kit).
  bool directory_tool_only_with_all;

  // The command line's switch ("--install") and the texts the fronts show for this kind.
  std::string_view flag;
  std::string_view directory_tool_refusal;  // when directory_tool_only_with_all refuses a selection
  std::string_view start_failure;            // the page's answer when the job's thread cannot start
};

// A job of `kind` for `ids` (already checked by check_selection; `all` when every kit tool was
// asked for), run as above on the calling thread.
JobSummary run_job(SetupContext& context, const JobKind& kind, std::vector<std::string> ids, bool all,
                   BusyClaim busy);

// The same as a thread's body: the page hands the claim over and never waits for the end.
void run_job_thread(SharedContext context, const JobKind& kind, std::vector<std::string> ids, BusyClaim busy);

}  // namespace corvane
