#pragma once
// Running one outside program with input, output limits and a time limit.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
};

inline constexpr std::size_t MAX_STDOUT_BYTES = 8388608;
inline constexpr std::size_t MAX_STDERR_BYTES = 1048576;
inline constexpr const char* TIMEOUT_MESSAGE =
    "Operation timed out. Refresh before retrying; setup will reconcile any completed installation.";

// Safe from several threads at once: connection threads (state requests, probes) and the job
// thread run children at the same time, and each run owns its pipes and reader threads.
//
// Runs the program without a console window and gives its standard output as text (UTF-8, invalid
// sequences replaced, not trimmed) when it exits with 0. Otherwise one message: "Cannot start
// {program}: {system error text}", the system error text of a failed input write, the trimmed
// standard error (else trimmed standard output, possibly empty) of a non-zero exit, or
// TIMEOUT_MESSAGE once strictly more than the time limit has passed.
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
// the descendants of a child that exited normally. A run whose `output_complete` gave true ends
// the tree too (noticed within one polling interval), even when the child had already exited.
Result<std::string> run_process(const RunRequest& request);

// The outcome of a finished child from its exit code and captured bytes (shared by both
// platforms' runners).
Result<std::string> process_outcome(int exit_code, const std::string& out, const std::string& err);

}  // namespace corvane
