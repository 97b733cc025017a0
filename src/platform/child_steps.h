#pragma once
// The steps of one child process run, with the same names on every platform. The runner itself
// (run_child_process in process_run.cpp) is written once over these steps; posix/process_posix.cpp
// and windows/process_windows.cpp each implement only them. Internal to the platform layer.
//
// A ChildRun belongs to the one thread that runs the child: none of its steps is safe to call from
// another thread at the same time. Its readers fill an OutputCapture, which must outlive it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/output_capture.h"
#include "platform/process.h"
#include "util/result.h"

namespace corvane::child {

using Clock = std::chrono::steady_clock;

// The longest a run waits without checking its time limit and its output check.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{40};

enum class WriteEnd { done, failed, timed_out };

class ChildRun {
 public:
  ChildRun() = default;
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;
  // Stops the readers, then ends the child's tree unless it was collected (release, end_tree).
  ~ChildRun();

  // Makes the pipes and starts the child in a tree of its own: the child and everything it starts
  // belong to the run, and the tree is ended when the setup process dies while the child runs
  // (Windows: a job object with kill-on-close; POSIX: a process group whose leader gets SIGKILL
  // when the thread that started it ends, which is this run's thread, alive until the child is
  // collected). Failure: the system error text of what could not be made or started.
  Result<void> start(const RunRequest& request);

  // Starts the two readers of standard output and error, filling `capture`. Failure: the system
  // error text; the child stays to be ended.
  Result<void> start_readers(OutputCapture& capture);

  // Writes all of `input` to the child's standard input before `deadline` and closes it; a write
  // that accepts nothing fails with "failed to write whole buffer". A child that closed its input
  // gives `failed` with the system error text, never a signal.
  WriteEnd write_input(std::string_view input, Clock::time_point deadline, std::string& error);

  // The child's exit code once it has ended, waiting at most `up_to` for that (0: just asks); none
  // while it runs. The child is not collected, so its tree can still be ended safely.
  Result<std::optional<int>> wait_exit(std::chrono::milliseconds up_to);

  // Ends the child and every process of its tree, waits for the child and collects it. Errors
  // are ignored (the tree may have ended by itself meanwhile). Nothing after it.
  void end_tree();

  // Collects the ended child and leaves whatever it started running.
  void release();

  // Tells unfinished readers to stop and joins both; their pipes are closed afterwards.
  void stop_readers();

 private:
  struct State;  // each platform's handles and threads
  struct StateDeleter {
    void operator()(State* state) const;
  };
  std::unique_ptr<State, StateDeleter> state_;
};

}  // namespace corvane::child
