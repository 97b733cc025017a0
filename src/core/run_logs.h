#pragma once
// The logs of unattended runs: "logs" / "setup-YYYYMMDD-HHMMSS-PID.log" in the data directory
// (the time in UTC), the newest KEPT_RUN_LOGS of them kept. Names sort by their time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

inline constexpr const char* RUN_LOGS_FOLDER = "logs";
inline constexpr std::size_t KEPT_RUN_LOGS = 20;

// "setup-YYYYMMDD-HHMMSS-PID.log" for a run started at `unix_seconds` (UTC) by process `pid`. Pure.
std::string run_log_name(std::int64_t unix_seconds, std::uint32_t pid);

// Whether `name` has the form run_log_name gives. Pure.
bool is_run_log_name(const std::string& name);

// Of `names` (any order, other files among them), the run logs to remove so that the newest
// `keep` remain, oldest first. Pure.
std::vector<std::string> run_logs_beyond(std::vector<std::string> names, std::size_t keep);

// The newest run log in `data_dir`'s logs folder; none when there is none.
std::optional<std::filesystem::path> newest_run_log(const std::filesystem::path& data_dir);

// Removes the run logs beyond the newest KEPT_RUN_LOGS; a file that cannot be removed stays.
void prune_run_logs(const std::filesystem::path& data_dir);

}  // namespace corvane
