#include "install/install_job.h"

#include <algorithm>

#include "collection/manifest.h"

namespace corvane {

// Interim job until the installation path lands: every tool of the work list fails with the
// same message, with the job record and `busy` following their usual rules.
void run_install_job(SharedContext context, std::vector<std::string> selection, BusyClaim busy) {
  begin_job_record(*context);
  std::vector<std::string> work = std::move(selection);
  if (std::ranges::find(work, DIRECTORY_TOOL_ID) == work.end()) work.emplace_back(DIRECTORY_TOOL_ID);
  for (const std::string& id : work)
    append_job_event(*context, id, EVENT_FAILED, "Installation is not available in this build yet.");
  finish_job_record(*context);
  // Last, after the record is complete: a reader that sees busy false sees the finished record.
  busy.release();
}

}  // namespace corvane
