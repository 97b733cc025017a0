/*
 * Sends a run's lines to the console and to its log. Until a log opens, note gathers them in
 * pending_; open_log writes that text first and then switches note to the file. mutex_ guards the
 * buffer, the file and the flag together.
 */
#include "app/run_output.h"

#include "core/clock.h"
#include "core/data_files.h"
#include "core/run_logs.h"
#include "platform/os.h"
#include "platform/windows_rules.h"

namespace corvane {

std::string run_command_line_text(std::string_view program, const std::vector<std::string>& arguments) {
  return quote_command_line(program, arguments);
}

std::string closing_json_line(int exit_code, std::string_view reason, const Json& summary) {
  return compact_text(Json{{"exitCode", exit_code}, {"reason", std::string(reason)}, {"summary", summary}}) + "\n";
}

RunOutput::RunOutput(std::string command_line_text) : pending_("Command line: " + command_line_text + "\n") {}

Result<void> RunOutput::open_log(const std::filesystem::path& path) {
  // A bare name such as "run.log" has an empty parent path, so "." stands in for it.
  auto made = os::create_directories(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
  if (!made) return fail(os::path_to_text(path) + ": " + made.error());
  auto file = os::create_or_truncate_file(path);
  if (!file) return fail(os::path_to_text(path) + ": " + file.error());
  // Held until open_ is set, so a line from another thread lands either in pending_ or in the
  // file, never between them.
  std::lock_guard lock(mutex_);
  // On failure pending_ and open_ stay as they were, so a later open_log on another path still
  // gets the whole text.
  if (auto written = file->write_all(pending_); !written) return fail(os::path_to_text(path) + ": " + written.error());
  pending_.clear();
  file_ = std::move(*file);
  open_ = true;
  return {};
}

Result<void> RunOutput::open_run_log(const std::filesystem::path& data_dir, std::string_view what) {
  const std::string name = run_log_name(unix_now(), os::current_pid(), what);
  auto opened = open_log(logs_dir(data_dir) / os::path_from_text(name));
  // Older logs are pruned only once the new one is open.
  if (opened) prune_run_logs(data_dir, name);
  return opened;
}

bool RunOutput::log_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void RunOutput::note(std::string_view text) {
  std::lock_guard lock(mutex_);
  // A log that can no longer be written loses its lines; the run itself goes on.
  if (open_) (void)file_.write_all(text);
  else pending_ += text;
}

void RunOutput::out(std::string_view text) {
  os::write_stdout(text);
  note(text);
}

void RunOutput::err(std::string_view text) {
  os::write_stderr(text);
  note(text);
}

void RunOutput::finish(int code) {
  note("Exit code: " + std::to_string(code) + "\n");
  {
    // Taken after note has released mutex_, which is not recursive.
    std::lock_guard lock(mutex_);
    if (open_) (void)file_.close();
  }
  os::exit_process(code);
}

}  // namespace corvane
