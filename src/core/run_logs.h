#pragma once
// The logs of unattended runs in the data directory's "logs" folder: a job run's (install,
// uninstall, recovery, repair) "setup-YYYYMMDD-HHMMSS-PID.log", any other run's (status, report,
// a malformed command line) "setup-YYYYMMDD-HHMMSS-PID-WHAT.log", the time in UTC. Each group
// keeps its newest KEPT_RUN_LOGS by the time they were written, so checks run often never push a
// job's log out, and a clock that was ahead when a log was named never costs the log being
// written now.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/data_files.h"

namespace corvane {

inline constexpr std::size_t KEPT_RUN_LOGS = 20;

// The name of the log of a run started at `unix_seconds` (UTC) by process `pid`: a job run's
// when `what` is empty, else one of the other runs', ending "-WHAT.log" (`what` lowercase ASCII
// letters). Pure.
std::string run_log_name(std::int64_t unix_seconds, std::uint32_t pid, std::string_view what = {});

// Whether `name` has the form of a job run's log name. Pure.
bool is_run_log_name(const std::string& name);

// Whether `name` has the form of another run's log name. Pure.
bool is_other_run_log_name(const std::string& name);

struct RunLogFile {
  std::string name;
  std::int64_t written = 0;  // last-write time, in the system's units
};

// Of `logs` (one group, any order), the names to remove so that the `keep` written last remain,
// oldest written first (names order logs written at the same time); `own`, the log of the
// running process, is never among them and counts among those kept. Pure.
std::vector<std::string> run_logs_beyond(std::vector<RunLogFile> logs, std::size_t keep, const std::string& own);

// The job run's log in `data_dir` written last; none when there is none.
std::optional<std::filesystem::path> newest_run_log(const std::filesystem::path& data_dir);

// Removes, of the group `own_name` belongs to, the logs beyond the KEPT_RUN_LOGS written last,
// never `own_name` itself; a file that cannot be removed stays.
void prune_run_logs(const std::filesystem::path& data_dir, const std::string& own_name);

}  // namespace corvane
