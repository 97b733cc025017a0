/*
 * Names, recognizes and prunes the log files of runs. The names run_log_name builds are later
 * taken apart by run_log_tail, on which both name checks rest, so builder and parser must change
 * together. Pruning and the search for the newest log both list the folder, keep one group of
 * names and order it by write time, oldest first.
 */
#include "core/run_logs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/data_files.h"
#include "platform/files.h"
#include "platform/os.h"

namespace corvane {
namespace {

// 22, the index where the tail begins; the offsets 6, 14, 15 and 21 used below follow from the
// same layout.
constexpr std::size_t NAME_FIXED = 6 + 8 + 1 + 6 + 1;  // "setup-" 8 digits "-" 6 digits "-"

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// "setup-" 8 digits "-" 6 digits "-" and the rest (before ".log") given back.
std::optional<std::string_view> run_log_tail(const std::string& name) {
  // A name must be longer than 22 + 4 characters, which puts the fixed indexes below in range and
  // leaves at least one character for the tail.
  if (!name.starts_with("setup-") || !name.ends_with(".log") || name.size() <= NAME_FIXED + 4) return std::nullopt;
  const std::string_view view(name);
  if (!all_digits(view.substr(6, 8)) || name[14] != '-' || !all_digits(view.substr(15, 6)) || name[21] != '-')
    return std::nullopt;
  return view.substr(NAME_FIXED, name.size() - NAME_FIXED - 4);
}

std::vector<RunLogFile> run_logs_in(const std::filesystem::path& data_dir, bool job_logs) {
  std::vector<RunLogFile> logs;
  for (const auto& path : os::list_directory(logs_dir(data_dir))) {
    std::string name = os::path_to_text(path.filename());
    if (job_logs ? !is_run_log_name(name) : !is_other_run_log_name(name)) continue;
    logs.push_back({std::move(name), os::last_write_time(path).value_or(0)});
  }
  return logs;
}

void order_by_writing(std::vector<RunLogFile>& logs) {
  std::ranges::sort(logs, [](const RunLogFile& a, const RunLogFile& b) {
    // The name settles equal times, so what gets removed does not depend on the order the folder
    // was listed in.
    return a.written != b.written ? a.written < b.written : a.name < b.name;
  });
}

}  // namespace

std::string run_log_name(std::int64_t unix_seconds, std::uint32_t pid, std::string_view what) {
  using namespace std::chrono;
  const sys_seconds at{seconds(unix_seconds)};
  // floor rounds down even before 1970, so the time of day is never negative: -1 second gives
  // 23:59:59 of the day before.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char text[64];
  std::snprintf(text, sizeof text, "setup-%04d%02u%02u-%02d%02d%02d-%u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<unsigned>(pid));
  std::string name = text;
  if (!what.empty()) {
    name += '-';
    name.append(what.data(), what.size());
  }
  name += ".log";
  return name;
}

bool is_run_log_name(const std::string& name) {
  const auto tail = run_log_tail(name);
  return tail && all_digits(*tail);
}

bool is_other_run_log_name(const std::string& name) {
  const auto tail = run_log_tail(name);
  if (!tail) return false;
  // Splits at the first dash: "41-status" gives the digits "41" and the word "status". A second
  // dash stays in the word and rejects the name, and a job run's tail has no dash, so no name fits
  // both groups.
  const std::size_t dash = tail->find('-');
  if (dash == std::string_view::npos || !all_digits(tail->substr(0, dash))) return false;
  const std::string_view what = tail->substr(dash + 1);
  return !what.empty() && std::ranges::all_of(what, [](char c) { return c >= 'a' && c <= 'z'; });
}

std::vector<std::string> run_logs_beyond(std::vector<RunLogFile> logs, std::size_t keep, const std::string& own) {
  std::erase_if(logs, [&](const RunLogFile& log) { return log.name == own; });
  // The running log takes one kept place even if it is not listed yet: with keep 20 and 25 other
  // logs, 19 others stay and the 6 oldest are returned.
  const std::size_t keep_others = own.empty() ? keep : (keep > 0 ? keep - 1 : 0);
  order_by_writing(logs);
  std::vector<std::string> beyond;
  // Also keeps the unsigned subtraction below from wrapping around.
  if (logs.size() <= keep_others) return beyond;
  for (std::size_t i = 0; i < logs.size() - keep_others; ++i) beyond.push_back(std::move(logs[i].name));
  return beyond;
}

std::optional<std::filesystem::path> newest_run_log(const std::filesystem::path& data_dir) {
  auto logs = run_logs_in(data_dir, true);
  if (logs.empty()) return std::nullopt;
  order_by_writing(logs);
  return logs_dir(data_dir) / os::path_from_text(logs.back().name);
}

void prune_run_logs(const std::filesystem::path& data_dir, const std::string& own_name) {
  // The name alone picks the group; one that fits neither form prunes the other runs' logs.
  const bool job_log = is_run_log_name(own_name);
  for (const std::string& name : run_logs_beyond(run_logs_in(data_dir, job_log), KEPT_RUN_LOGS, own_name))
    (void)os::remove_file(logs_dir(data_dir) / os::path_from_text(name));
}

}  // namespace corvane
