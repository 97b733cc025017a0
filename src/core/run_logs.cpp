#include "core/run_logs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/files.h"
#include "platform/os.h"

namespace corvane {
namespace {

std::vector<std::string> run_log_names_in(const std::filesystem::path& data_dir) {
  std::vector<std::string> names;
  for (const auto& path : os::list_directory(data_dir / RUN_LOGS_FOLDER)) {
    std::string name = os::path_to_text(path.filename());
    if (is_run_log_name(name)) names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  return names;
}

}  // namespace

std::string run_log_name(std::int64_t unix_seconds, std::uint32_t pid) {
  using namespace std::chrono;
  const sys_seconds at{seconds(unix_seconds)};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char text[64];
  std::snprintf(text, sizeof text, "setup-%04d%02u%02u-%02d%02d%02d-%u.log", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<unsigned>(pid));
  return text;
}

bool is_run_log_name(const std::string& name) {
  // "setup-" 8 digits "-" 6 digits "-" digits ".log"
  constexpr std::size_t fixed = 6 + 8 + 1 + 6 + 1;
  if (!name.starts_with("setup-") || !name.ends_with(".log") || name.size() <= fixed + 4) return false;
  auto digits = [&](std::size_t from, std::size_t count) {
    return std::all_of(name.begin() + from, name.begin() + from + count, [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(6, 8) && name[14] == '-' && digits(15, 6) && name[21] == '-' && digits(fixed, name.size() - fixed - 4);
}

std::vector<std::string> run_logs_beyond(std::vector<std::string> names, std::size_t keep) {
  std::erase_if(names, [](const std::string& name) { return !is_run_log_name(name); });
  std::ranges::sort(names);
  if (names.size() <= keep) return {};
  names.resize(names.size() - keep);
  return names;
}

std::optional<std::filesystem::path> newest_run_log(const std::filesystem::path& data_dir) {
  const auto names = run_log_names_in(data_dir);
  if (names.empty()) return std::nullopt;
  return data_dir / RUN_LOGS_FOLDER / os::path_from_text(names.back());
}

void prune_run_logs(const std::filesystem::path& data_dir) {
  for (const std::string& name : run_logs_beyond(run_log_names_in(data_dir), KEPT_RUN_LOGS))
    (void)os::remove_file(data_dir / RUN_LOGS_FOLDER / os::path_from_text(name));
}

}  // namespace corvane
