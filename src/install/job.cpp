#include "install/job.h"

#include <exception>

#include "core/kit_identity.h"
#include "install/kept_setup.h"

namespace corvane {

JobSummary run_job(SetupContext& context, const JobPlan& plan, const ToolStep& step, BusyClaim busy) {
  begin_job_record(context, plan.kind);
  const Json previous_receipt = read_kit_receipt(context).value_or(Json::object());

  JobSummary summary;
  summary.outcomes.reserve(plan.work.size());
  for (const std::string& id : plan.work) {
    ToolResult result;
    try {
      result = step(context, id);
    } catch (const std::exception& error) {
      // Nothing may end the process or the job: an unexpected failure is this tool's result.
      result = ToolResult::failure(std::string("Setup could not finish this tool: ") + error.what());
    }
    append_job_event(context, id, result.status(), result.reason, result.message);
    summary.outcomes.push_back({id, std::string(result.status()), result.message, result.reason, result.kind});
  }

  if (auto written = write_receipt(context, plan.kind, summary.outcomes, plan.requested, previous_receipt); !written) {
    summary.receipt_saved = false;
    const std::string message = "Could not save the receipt: " + written.error();
    append_job_event(context, "setup", EVENT_FAILED, REASON_FAILED, message);
    summary.setup_failures.push_back({"setup", std::string(EVENT_FAILED), message, std::string(REASON_FAILED),
                                      OutcomeKind::failed});
  }

  // After any job, from the page or a command: the kit keeps its uninstall path while any of its
  // tools is in the host from setup's copies, and loses it with the last one.
  const ToolResult settled = settle_uninstall_path_after_job(context);
  if (settled.failed()) {
    append_job_event(context, "setup", EVENT_FAILED, settled.reason, settled.message);
    summary.setup_failures.push_back(
        {"setup", std::string(EVENT_FAILED), settled.message, settled.reason, settled.kind});
  } else if (!settled.message.empty()) {
    append_job_event(context, "setup", EVENT_WORKING, settled.reason, settled.message);
  }

  finish_job_record(context);
  // Last, after the record is complete: a reader that sees busy false sees the finished record.
  busy.release();
  return summary;
}

}  // namespace corvane
