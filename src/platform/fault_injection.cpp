/*
 * Lets a test fail one chosen file-system call through shared atomic counters: arm sets them, each
 * call passes through next_call_error, and disarm reads the count.
 */
#include "platform/fault_injection.h"

#include <atomic>

#include "platform/os.h"

namespace corvane::os::fault {
namespace {

std::atomic<bool> seam_armed = false;
std::atomic<std::uint64_t> seam_calls = 0;
std::atomic<std::uint64_t> seam_failing_call = 0;
std::atomic<int> seam_error = 0;

}  // namespace

void arm(std::uint64_t nth, int error) {
  seam_calls = 0;
  seam_failing_call = nth;
  seam_error = error;
  // Set last, so that a call counted after arming finds the counter and target already reset.
  seam_armed = true;
}

std::uint64_t disarm() {
  seam_armed = false;
  return seam_calls.load();
}

int next_call_error() {
  if (!seam_armed.load(std::memory_order_relaxed)) return 0;
  const std::uint64_t call = ++seam_calls;
  // Counting starts at 1: with nth 3, the third call gets the error and the fourth goes on, while
  // nth 0 matches none.
  return call == seam_failing_call.load() ? seam_error.load() : 0;
}

std::optional<std::unexpected<std::string>> injected_failure() {
  if (const int error = next_call_error()) return fail(system_error_text(error));
  return std::nullopt;
}

}  // namespace corvane::os::fault
