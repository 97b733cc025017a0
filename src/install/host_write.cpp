/*
 * Brackets a job's host phase with the installation lock: one overload tries the lock once, the
 * other retries for a bounded time, and both pass the outcome to a shared step that either reports
 * the failure or runs the phase and then releases.
 */
#include "install/host_write.h"

#include <thread>

#include "core/json_file.h"
#include "status/install_lock.h"

namespace corvane {
namespace {

// Whether the lock in place now is one its writer has provably left behind. A lock that cannot
// be read or judged counts as held.
bool lock_left_behind(const std::filesystem::path& data_dir) {
  auto record = read_json_file(install_lock_path(data_dir));
  if (!record) return false;
  auto pid = lock_owner_pid(*record);
  if (!pid) return false;
  auto running = lock_record_writer_running(*pid, *record);
  // Two tests: whether the question could be answered, then the answer; only a definite "not
  // running" counts.
  return running && !*running;
}

// Takes the lock, waiting as with_host_write_lock promises; gives take_install_lock's last answer.
Result<void> take_lock_waiting(SetupContext& context, std::string_view id) {
  auto locked = take_install_lock(context.data_dir);
  // A held lock is told from other failures by its message text alone.
  if (locked || locked.error() != LOCK_HELD_MESSAGE || context.lock_wait_seconds == 0) return locked;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(context.lock_wait_seconds);
  append_job_event(context, id, EVENT_WORKING, REASON_WAITING, WAITING_FOR_LOCK_MESSAGE);
  // Retries follow any failure here. With a 1-second wait and 250 ms pauses there are at most
  // four, the last possibly just past the deadline.
  while (!locked && std::chrono::steady_clock::now() < deadline && !lock_left_behind(context.data_dir)) {
    std::this_thread::sleep_for(LOCK_RETRY_PAUSE);
    locked = take_install_lock(context.data_dir);
  }
  return locked;
}

ToolResult locked_phase(Result<void> locked, const std::filesystem::path& data_dir,
                        const std::function<ToolResult()>& phase) {
  if (!locked) {
    if (locked.error() == LOCK_HELD_MESSAGE) return ToolResult::another_setup(REASON_LOCK_HELD, locked.error());
    return ToolResult::failure(locked.error());
  }
  // Declared only after the lock is taken, so a failed attempt never releases another setup's
  // lock; the destructor also runs if the phase throws.
  struct LockRelease {
    const std::filesystem::path& data_dir;
    ~LockRelease() { release_install_lock(data_dir); }
  } release{data_dir};
  return phase();
}

}  // namespace

ToolResult with_host_write_lock(const std::filesystem::path& data_dir, const std::function<ToolResult()>& phase) {
  return locked_phase(take_install_lock(data_dir), data_dir, phase);
}

ToolResult with_host_write_lock(SetupContext& context, std::string_view id, const std::function<ToolResult()>& phase) {
  return locked_phase(take_lock_waiting(context, id), context.data_dir, phase);
}

}  // namespace corvane
