#pragma once
// The one SetupContext of a run: what start-up found (fixed from then on), the job record the
// page polls, and the two flags that coordinate the threads. Shared by reference counting between
// the main thread, every connection thread and the job thread.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/busy_claim.h"
#include "core/clock.h"
#include "core/job_record.h"
#include "util/json.h"

namespace corvane {

// How long a tool's host phase waits for another setup's install lock: the page's wait; an
// unattended run sets its own.
inline constexpr unsigned PAGE_LOCK_WAIT_SECONDS = 30;

struct SetupContext {
  SetupContext() = default;
  SetupContext(std::filesystem::path kit, std::filesystem::path data,
               std::optional<std::filesystem::path> host, Json manifest)
      : kit_dir(std::move(kit)), data_dir(std::move(data)), host_program(std::move(host)),
        collection(std::move(manifest)) {}
  SetupContext(const SetupContext&) = delete;
  SetupContext& operator=(const SetupContext&) = delete;

  // What start-up found. Set before any second thread exists and never changed, so every thread
  // reads them without a lock.
  const std::filesystem::path kit_dir;
  const std::filesystem::path data_dir;
  const std::optional<std::filesystem::path> host_program;  // host_cli looks again while it is gone
  const Json collection;                                    // the verified manifest

  // Set once, before the job thread starts (which reads it without a lock).
  unsigned lock_wait_seconds = PAGE_LOCK_WAIT_SECONDS;

  JobRecord job;

  // Atomic because connection threads and the job thread test and change it without a lock; the
  // exchange inside BusyClaim keeps the number of running jobs at one at most. Claim it only
  // through BusyClaim.
  std::atomic<bool> busy{false};
  // Atomic because a connection thread sets it while the accept loop reads it. Set once, never
  // cleared.
  std::atomic<bool> stop_requested{false};
};

using SharedContext = std::shared_ptr<SetupContext>;

// The job record's operations under the names the job uses; each is safe from several threads.
inline void append_job_event(SetupContext& context, std::string_view id, std::string_view status,
                             std::string_view reason, std::string_view message) {
  context.job.append_event(id, status, reason, message);
}
// A "working" event: the tool's step goes on.
inline void append_working_event(SetupContext& context, std::string_view id, std::string_view message) {
  context.job.append_event(id, EVENT_WORKING, REASON_WORKING, message);
}
inline void begin_job_record(SetupContext& context, std::string_view kind,
                             const std::vector<std::string>& work = {}) {
  context.job.begin(kind, work);
}
inline void finish_job_record(SetupContext& context) { context.job.finish(); }
inline Json copy_job_record(const SetupContext& context) { return context.job.copy(); }

}  // namespace corvane
