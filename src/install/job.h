#pragma once
// The one job skeleton behind the install and the removal: the job record, one final event and
// one receipt outcome per tool, the capture of anything a step throws, the receipt, the finish
// and the release of `busy`. A job hands it the work list and its step for one tool.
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

struct JobPlan {
  std::string_view kind;                 // JOB_INSTALL or JOB_REMOVE
  std::vector<std::string> work;         // the tools, in the order they run
  std::vector<std::string> requested;    // the ids as asked for (the receipt's choice)
};

struct JobSummary {
  std::vector<ToolOutcome> outcomes;  // one per work-list entry, in order
  bool receipt_saved = true;
  // Setup's own steps after the tools that did not end complete (the receipt, the kit's
  // uninstall path), each as its "setup" event said, id "setup".
  std::vector<ToolOutcome> setup_failures;
};

// Begins the record as `plan.kind`, runs `step` for each tool of the work list and appends its
// final event ("complete" or "failed", with its reason); a step that throws ends its tool failed
// and the job goes on. Then writes the receipt (a failure adds a "setup" event), finishes the
// record and releases `busy` as the very last step. Before the finish the kit's uninstall path
// follows what the host now holds (settle_uninstall_path_after_job): its note is a "setup"
// working event, its failure a "setup" failed event and one of the summary's setup_failures. Runs on the calling thread.
JobSummary run_job(SetupContext& context, const JobPlan& plan, const ToolStep& step, BusyClaim busy);

}  // namespace corvane
