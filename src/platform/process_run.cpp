// The child process runner, once for both platforms, over the steps each platform implements
// (child_steps.h).
#include <algorithm>
#include <utility>

#include "platform/child_steps.h"
#include "platform/process.h"

namespace corvane {
namespace {

using child::Clock;
using child::POLL_INTERVAL;
using std::chrono::milliseconds;

// Waits for the child to end, checking the limit and the run's output check at least every polling
// interval. Gives its exit code, or none once strictly more than `limit` has passed since `start`
// or the output was found complete. The child stays uncollected.
Result<std::optional<int>> wait_within_limit(child::ChildRun& run, OutputCapture& capture, Clock::time_point start,
                                             Clock::duration limit) {
  milliseconds slice{0};
  for (;;) {
    auto ended = run.wait_exit(slice);
    if (!ended) return fail(ended.error());
    if (*ended) return ended;
    const auto elapsed = Clock::now() - start;
    if (elapsed > limit || capture.complete()) return std::optional<int>();
    // One millisecond past the limit, so that the next check sees "strictly more".
    slice = std::min(POLL_INTERVAL, std::chrono::ceil<milliseconds>(limit - elapsed) + milliseconds(1));
  }
}

}  // namespace

namespace child {
ChildRun::~ChildRun() {
  stop_readers();
  end_tree();
}
}  // namespace child

RunOutcome<std::string> run_child_process(const RunRequest& request) {
  auto failed = [&](RunFailureKind kind, std::string system_error = {}) {
    return run_failure(kind, request.program, std::move(system_error));
  };
  OutputCapture capture;
  capture.watch_out(request.output_complete);
  // Declared after the capture: on every early return its readers are stopped and joined first
  // and the child's tree is ended after them, while the capture still exists.
  child::ChildRun run;
  if (auto started = run.start(request); !started) return failed(RunFailureKind::cannot_start, started.error());
  // The readers run before the input is written, so a child that answers while it reads can
  // never fill its output pipe and stall our write.
  if (auto reading = run.start_readers(capture); !reading)
    return failed(RunFailureKind::cannot_start, reading.error());
  const auto start = Clock::now();
  const auto limit = std::chrono::seconds(request.timeout_seconds);
  const auto deadline = start + limit;

  if (request.input) {
    std::string error;
    const child::WriteEnd written = run.write_input(*request.input, deadline, error);
    if (written == child::WriteEnd::timed_out) {
      run.end_tree();
      return failed(RunFailureKind::timed_out);
    }
    if (written == child::WriteEnd::failed) {
      // A child that stopped reading has usually ended or is ending: its exit code says more than
      // the broken pipe. One that keeps running without its input would only wait; its tree is
      // ended before the failure returns.
      const auto grace = std::min(deadline, Clock::now() + std::chrono::seconds(1)) - start;
      auto exit_code = wait_within_limit(run, capture, start, grace);
      if (exit_code && *exit_code && **exit_code != 0 && capture.wait(Clock::now() + POLL_INTERVAL)) {
        run.release();
        return process_outcome(**exit_code, capture.out(), capture.err(), request.error_line_first);
      }
      run.end_tree();
      return failed(RunFailureKind::input_write, error);
    }
  }

  auto exit_code = wait_within_limit(run, capture, start, limit);
  if (!exit_code) return failed(RunFailureKind::wait_failed, exit_code.error());

  // Whatever the child wrote before it ended is in the pipes; the readers get until the limit, and
  // at least one polling interval, to take it. Past that a process the child started still holds
  // a pipe, and the run is a time-out like any other: the tree is ended.
  if (*exit_code && !capture.complete() && capture.wait(std::max(deadline, Clock::now() + POLL_INTERVAL)) &&
      !capture.complete()) {
    run.release();
    return process_outcome(**exit_code, capture.out(), capture.err(), request.error_line_first);
  }
  // Complete output, or the limit has passed: the tree is ended either way.
  run.end_tree();
  run.stop_readers();
  if (capture.complete()) return process_outcome(0, capture.out(), capture.err());
  return failed(RunFailureKind::timed_out);
}

}  // namespace corvane
