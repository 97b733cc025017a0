#include "install/job.h"

#include <exception>

#include "core/json_file.h"

namespace corvane {

JobSummary run_job(SetupContext& context, const JobPlan& plan, const ToolStep& step, BusyClaim busy) {
  begin_job_record(context, plan.kind, plan.work);
  const Json previous_receipt = read_json_file(context.data_dir / RECEIPT_FILE_NAME).value_or(Json::object());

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
    append_job_event(context, "setup", EVENT_FAILED, REASON_FAILED, "Could not save the receipt: " + written.error());
  }

  finish_job_record(context);
  // Last, after the record is complete: a reader that sees busy false sees the finished record.
  busy.release();
  return summary;
}

}  // namespace corvane
