#pragma once
// The one job skeleton behind every job kind (install, remove, repair): the job record, one final
// event and one receipt outcome per tool, the capture of anything a step throws, the receipt, the
// finish and the release of `busy`. A kind is one JobKind value: its name, its work-list rule, its
// step for one tool, its receipt rule and its texts; the page, the command line and run_job all
// dispatch on it, so a new kind is a new JobKind and its step.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "install/receipt.h"
#include "install/tool_result.h"

namespace corvane {

// One tool's work; it may append "working" events and returns the tool's result.
using ToolStep = std::function<ToolResult(SetupContext& context, const std::string& id)>;

// What a complete unattended run for the whole kit ("all") does to the installed-apps entry
// that stands for the kit.
enum class KitEntryRule { registered, forgotten, unchanged };

struct JobKind {
  // The record's and the receipt's "kind", and the page's route: "install", "remove", "repair".
  std::string_view name;
  // The "kind" of the transaction records the step writes.
  std::string_view transaction_kind;
  // The work list from the ids a front checked (every kit tool in manifest order when `all`).
  std::vector<std::string> (*work)(const std::vector<std::string>& ids, bool all);
  // One tool's work, run on the job's thread.
  ToolResult (*step)(SetupContext& context, const std::string& id);
  ReceiptExclusions receipt;
  // Whether a front may ask for no tool at all (an install then installs the directory tool).
  bool empty_selection_allowed;
  // Whether the directory tool may be named only through "all" (it goes with the whole kit).
  bool directory_tool_only_with_all;
  KitEntryRule kit_entry;

  // The command line's switch ("--install") and the texts the fronts show for this kind.
  std::string_view flag;
  std::string_view directory_tool_refusal;  // when directory_tool_only_with_all refuses a selection
  std::string_view start_failure;            // the page's answer when the job's thread cannot start
};

struct JobPlan {
  std::string_view kind;                 // the JobKind's name
  std::vector<std::string> work;         // the tools, in the order they run
  std::vector<std::string> requested;    // the ids as asked for (the receipt's choice)
  ReceiptExclusions receipt = ReceiptExclusions::from_request;
};

struct JobSummary {
  std::vector<ToolOutcome> outcomes;  // one per work-list entry, in order
  bool receipt_saved = true;
};

// Begins the record as `plan.kind`, runs `step` for each tool of the work list and appends its
// final event ("complete" or "failed", with its reason); a step that throws ends its tool failed
// and the job goes on. Then writes the receipt (a failure adds a "setup" event), finishes the
// record and releases `busy` as the very last step. Runs on the calling thread.
JobSummary run_job(SetupContext& context, const JobPlan& plan, const ToolStep& step, BusyClaim busy);

// A job of `kind` for `ids` (already checked by check_selection; `all` when every kit tool was
// asked for): its work list, step and receipt rule, run as above on the calling thread.
JobSummary run_job(SetupContext& context, const JobKind& kind, std::vector<std::string> ids, bool all,
                   BusyClaim busy);

// The same on its own thread's body: the page hands the claim over and never waits for the end.
void run_job_thread(SharedContext context, const JobKind& kind, std::vector<std::string> ids, BusyClaim busy);

}  // namespace corvane
