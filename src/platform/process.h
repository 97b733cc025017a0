#pragma once
// Running one outside program with input, output limits and a time limit.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <expected>
#include <vector>

#include "util/result.h"

namespace corvane {

struct RunRequest {
  std::filesystem::path program;           // absolute path of the executable
  std::vector<std::string> arguments;      // passed in order, each as one argument
  unsigned timeout_seconds = 45;           // the longest the program may run
  std::optional<std::string> input;        // written to standard input; else the null device
  std::optional<std::filesystem::path> working_folder;  // else the setup's current folder
  // Added to the inherited environment, each replacing an inherited variable of the same name
  // (letter case ignored on Windows); empty: the environment is inherited unchanged. Names must
  // be non-empty and hold neither "=" nor a NUL, values no NUL (the caller checks).
  std::vector<std::pair<std::string, std::string>> environment;
  // When set, called on the standard-output reader's thread with all standard output read so far,
  // each time more has arrived. Once it gives true the run has what it came for: the outcome is
  // success with that output, whatever the child does afterwards, and a child still running is
  // ended with its whole tree without waiting for it to exit. Must be safe to call from that
  // thread (it is called by one thread only, never concurrently with itself).
  std::function<bool(std::string_view)> output_complete;
  // The failure texts of a non-zero exit put the line that names the error first (see
  // failure_text): for programs that warn before it or print a backtrace after it, as the host does.
  bool error_line_first = false;
};

inline constexpr std::size_t MAX_STDOUT_BYTES = 8388608;
inline constexpr std::size_t MAX_STDERR_BYTES = 1048576;
// The most of a child's output that goes into a failure text; its end is kept.
inline constexpr std::size_t MAX_FAILURE_TEXT_BYTES = 4096;
inline constexpr const char* TIMEOUT_MESSAGE =
    "Operation timed out. Refresh before retrying; setup will reconcile any completed installation.";

// Why a run failed.
enum class RunFailureKind {
  cannot_start,   // the program could not be started (missing, not executable, no access)
  input_write,    // writing the input failed and the child did not end with a failing exit code
  wait_failed,    // asking whether the child ended failed
  timed_out,      // strictly more than the time limit passed
  exit_code,      // the child ended with an exit code other than 0
};

struct RunFailure {
  RunFailureKind kind = RunFailureKind::exit_code;
  // cannot_start, input_write, wait_failed: the system error text ("failed to write whole
  // buffer" for a write that accepted nothing).
  std::string system_error;
  int exit_code = 0;           // exit_code: the child's exit code (128 + signal on POSIX)
  // exit_code: the child's standard error and standard output as failure texts (see
  // failure_text); either may be empty.
  std::string error_text;
  std::string output_text;
  std::string program;         // the program's path as text

  // The one message for the user: "Cannot start {program}: {system error text}", the system
  // error text, TIMEOUT_MESSAGE, or the error text of a non-zero exit, else its output text
  // (possibly empty: a caller that shows it says what happened instead).
  std::string message() const;
};

template <class T>
using RunOutcome = std::expected<T, RunFailure>;

// Safe from several threads at once: connection threads (state requests, probes) and the job
// thread run children at the same time, and each run owns its pipes and reader threads.
//
// Runs the program without a console window and gives its standard output as text (UTF-8, invalid
// sequences replaced, not trimmed; the first MAX_STDOUT_BYTES) when it exits with 0, else a
// RunFailure. Both outputs are read to their end: bytes past the kept part are counted and
// dropped, so a child is never stopped by its own writes. A failed input write whose child then
// ends (within the time limit and at most one second) with a non-zero exit code is reported as
// that exit code, which says more than the broken pipe.
//
// The child's tree: the child and every process it starts belong to the run (a job object on
// Windows; on POSIX the child leads a process group of its own, signalled only by the child's own
// id while the child is still unreaped). A time-out, and a failed or timed-out input write, end
// that whole tree before the call returns. A child that exits by itself leaves what it started
// running, with one exception: once the child has ended, what it wrote is already in the pipes, and
// the readers get until the time limit (at least one polling interval, 40 ms) to take it; a
// process the child started that still holds an output pipe after that makes the run a time-out,
// and the tree is ended with it. A descendant that left the tree on purpose (setsid on POSIX) is
// out of reach and may live on; the readers are then told to stop. Either way the call returns
// with both reader threads joined and every pipe end closed: nothing of a run outlives it except
// the descendants of a child that exited normally.
//
// Nothing of a run outlives the setup process either: should the setup die while the child runs,
// the system ends the child's tree. Windows: the job is set to kill on close, and the setup holds
// its only handle (a child that exits by itself has the setting cleared first, as above). POSIX: a
// small warden process (forked, never exec'd) leads the process group and starts the program in
// it; the kernel signals the warden when the thread that started it ends (a parent-death signal;
// a setup that died before it was set is noticed), and the warden ends the group. That thread is
// the caller's, inside this call until the child is collected, so the signal comes with the
// setup's end and never earlier. The group holds the program and what it started, such as the npm
// launcher's native host program when the launcher spawns it instead of taking its place.
RunOutcome<std::string> run_child_process(const RunRequest& request);

// run_child_process with the failure as its message, for callers that only show it.
Result<std::string> run_process(const RunRequest& request);

// A run that failed as `kind` for `program`, with the system error text where the kind has one
// (shared by both platforms' runners). Pure.
std::unexpected<RunFailure> run_failure(RunFailureKind kind, const std::filesystem::path& program,
                                        std::string system_error = {});

// The outcome of a finished child from its exit code and captured streams (shared by both
// platforms' runners).
struct StreamBytes;
RunOutcome<std::string> process_outcome(int exit_code, const StreamBytes& out, const StreamBytes& err,
                                        bool error_line_first = false);

// A stream's bytes as a failure text: decoded with replacement, trimmed of Unicode white space,
// and when longer than MAX_FAILURE_TEXT_BYTES (or when bytes past the kept head were dropped)
// only its end, after "[N earlier bytes cut] " with how many bytes of the stream are not shown.
//
// With `error_line_first` (RunRequest::error_line_first) the line that names the error comes
// first: the first line beginning with "Error:" in any letter case, looked for in all that was
// kept, else the last non-empty line; then the other lines in their order. When that is longer than
// MAX_FAILURE_TEXT_BYTES (or bytes past the kept head were dropped) it is the error line (its end,
// should it alone be too long) and then only the end of the rest, after the note; a text of one
// line is just that line's end after the note. Pure.
std::string failure_text(const StreamBytes& stream, bool error_line_first = false);

}  // namespace corvane
