#pragma once
// What an unattended run prints, and its log: every line goes to standard output or standard
// error (when the process has them) and into the run's log file, which begins with the command
// line and ends with the exit code. Lines printed before the log is opened are written into it
// when it opens, so a log opened late still holds the whole run.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/thread_annotations.h"
#include "platform/files.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane {

// The command line as the log's first line names it: the program and its arguments, quoted as a
// Windows command line. Pure.
std::string run_command_line_text(std::string_view program, const std::vector<std::string>& arguments);

// The closing JSON line of a run: {"exitCode": code, "reason": reason, "summary": summary}. Pure.
std::string closing_json_line(int exit_code, std::string_view reason, const Json& summary);

class RunOutput {
 public:
  explicit RunOutput(std::string command_line_text);

  // Starts the log at `path` (its folder made; an existing file replaced) and writes into it
  // what was printed so far. Failure: the path, ": " and the system error text.
  Result<void> open_log(const std::filesystem::path& path);
  // Starts the log as a new run log in `data_dir` (see core/run_logs.h): a job run's when `what`
  // is empty, else another run's named with `what` ("status", "report", "usage"). Then removes
  // that group's logs beyond the ones kept, never this one.
  Result<void> open_run_log(const std::filesystem::path& data_dir, std::string_view what = {});
  bool log_open() const;

  // `text` (whole lines) to standard output, or standard error, and to the log.
  void out(std::string_view text);
  void err(std::string_view text);

  // Writes "Exit code: N" into the log and ends the process with `code`.
  [[noreturn]] void finish(int code);

 private:
  void note(std::string_view text);

  mutable std::mutex mutex_;
  std::string pending_ GUARDED_BY(mutex_);  // lines printed before the log opened
  os::WritableFile file_ GUARDED_BY(mutex_);
  bool open_ GUARDED_BY(mutex_) = false;
};

}  // namespace corvane
