/*
 * Checks how run logs are named, recognised and pruned. A name carries the start time, the process
 * id and, for runs other than jobs, a suffix such as "status"; the two name checks sort files into
 * job logs, other logs and foreign files. Pruning applies its limit to each of the two groups
 * separately, ordering logs by time written, and leaves foreign files alone. The newest-log lookup
 * considers job logs only, so a later status run does not hide the last install.
 */
#include "core/run_logs.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(RunLogs, NameCarriesTheUtcTimeAndTheProcess) {
  EXPECT_EQ(run_log_name(0, 7), "setup-19700101-000000-7.log");
  // 2026-12-17 03:35:38 UTC, a leap year's end and the largest process id.
  EXPECT_EQ(run_log_name(1797478538, 4294967295u), "setup-20261217-033538-4294967295.log");
  // 2000 is divisible by 400, so this second falls on a 29 February that a plain century rule
  // would skip.
  EXPECT_EQ(run_log_name(951782400, 12), "setup-20000229-000000-12.log");
}

// The date and time must sit at fixed positions: "2026121-0335380" has the right length, but its
// hyphen comes one place early. The process id may have any number of digits from one up, and
// nothing else.
TEST(RunLogs, OnlyTheirOwnNamesCount) {
  struct Case {
    const char* name;
    bool run_log;
  } cases[] = {
      {"setup-20261217-033538-11252.log", true},
      {"setup-20261217-033538-1.log", true},
      {"setup-20261217-033538-.log", false},
      {"setup-2026121-0335380-11252.log", false},
      {"setup-20261217_033538-11252.log", false},
      {"setup-20261217-033538-11252.txt", false},
      {"setup-20261217-033538-11x52.log", false},
      {"my-20261217-033538-11252.log", false},
      {"operator-notes.log", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_run_log_name(c.name), c.run_log) << c.name;
}

TEST(RunLogs, OtherRunsHaveTheirOwnNames) {
  EXPECT_EQ(run_log_name(0, 7, "status"), "setup-19700101-000000-7-status.log");
  struct Case {
    const char* name;
    bool job;
    bool other;
  } cases[] = {
      {"setup-20261217-033538-11252.log", true, false},
      {"setup-20261217-033538-11252-status.log", false, true},
      {"setup-20261217-033538-11252-usage.log", false, true},
      {"setup-20261217-033538-11252-.log", false, false},
      {"setup-20261217-033538-11252-Status.log", false, false},
      {"setup-20261217-033538--status.log", false, false},
      {"setup-20261217-033538-x-status.log", false, false},
  };
  // No name may satisfy both checks, or one log would count in both groups. An empty or
  // capitalised suffix, or a missing or non-numeric process id, satisfies neither.
  for (const auto& c : cases) {
    EXPECT_EQ(is_run_log_name(c.name), c.job) << c.name;
    EXPECT_EQ(is_other_run_log_name(c.name), c.other) << c.name;
  }
}

// Logs are kept by when they were written, never by their names: a clock that was ahead names a
// log "later" than the one being written now.
TEST(RunLogs, KeptByTimeWrittenAndNeverTheRunningOne) {
  struct Case {
    const char* what;
    std::vector<RunLogFile> logs;
    std::size_t keep;
    std::string own;
    std::vector<std::string> beyond;
  } cases[] = {
      {"oldest written go first", {{"c", 3}, {"a", 1}, {"b", 2}}, 2, "", {"a"}},
      {"names do not order", {{"z-named-late", 1}, {"a-named-early", 2}, {"m", 3}}, 2, "", {"z-named-late"}},
      {"ties go by name", {{"b", 5}, {"a", 5}, {"c", 6}}, 1, "", {"a", "b"}},
      {"the running log counts and stays although a clock ahead named others later",
       {{"setup-20991231-000000-1.log", 9}, {"setup-20991231-000000-2.log", 10}, {"setup-20261217-000000-3.log", 1}},
       2, "setup-20261217-000000-3.log", {"setup-20991231-000000-1.log"}},
      {"the running log not yet listed still counts", {{"a", 1}, {"b", 2}}, 2, "own", {"a"}},
      {"nothing beyond", {{"a", 1}}, 20, "a", {}},
  };
  // The running log takes one of the kept places, listed or not. With keep 2 and times 9, 10 and 1
  // for the running log, one place remains, so 10 stays and 9 goes. The result lists the logs to
  // remove, oldest first.
  for (const auto& c : cases) EXPECT_EQ(run_logs_beyond(c.logs, c.keep, c.own), c.beyond) << c.what;
}

TEST(RunLogs, TheNewestWrittenAreKeptAndOtherFilesAreNeverRemoved) {
  test::TempDir data;
  const fs::path logs = data / RUN_LOGS_FOLDER;
  fs::create_directories(logs);
  std::vector<std::string> written;  // in the order they were written
  // 7 and 23 share no factor, so (i * 7) % 23 gives each hour offset from 0 to 22 once: names stay
  // distinct but run 0, 7, 14, 21, 5 and so on.
  for (int i = 0; i < 23; ++i) {
    // Named in a shuffled order (a clock that jumped): the time written says which are newest.
    written.push_back(run_log_name(1797478538 + ((i * 7) % 23) * 3600, 100 + i));
    test::write_file(logs / written.back(), "x");
    fs::last_write_time(logs / written.back(), fs::file_time_type::clock::now() + std::chrono::seconds(i));
  }
  test::write_file(logs / "operator-notes.log", "kept");

  EXPECT_EQ(newest_run_log(data.path()), logs / written.back());
  prune_run_logs(data.path(), written.back());
  // 23 logs were written and 20 are kept, the running one included, so the first three written go.
  std::vector<std::string> expected(written.begin() + 3, written.end());
  expected.push_back("operator-notes.log");
  std::ranges::sort(expected);
  EXPECT_EQ(test::names_in(logs), expected);
}

// Job runs and other runs are kept apart: 25 status runs leave the install's log in place.
TEST(RunLogs, ChecksNeverPushAJobsLogOut) {
  test::TempDir data;
  const fs::path logs = data / RUN_LOGS_FOLDER;
  // The install's log is the oldest file here, so a limit shared by both groups would remove it
  // first.
  const std::string install = run_log_name(1797478538, 100);
  test::write_file(logs / install, "install");
  test::write_file(logs / "operator-notes.log", "kept");
  std::vector<std::string> checks;
  for (int i = 0; i < 25; ++i) {
    checks.push_back(run_log_name(1797478538 + i + 1, 200 + i, "status"));
    test::write_file(logs / checks.back(), "status");
    // Written in order: each later than the one before, whatever the file system's resolution.
    fs::last_write_time(logs / checks.back(), fs::file_time_type::clock::now() + std::chrono::seconds(i));
    // Prunes after each write, as successive runs would, with the log just written as the running
    // one.
    prune_run_logs(data.path(), checks.back());
  }
  // The limit counts the status logs alone; the install's log is expected on top of it.
  std::vector<std::string> expected(checks.end() - KEPT_RUN_LOGS, checks.end());
  expected.push_back(install);
  expected.push_back("operator-notes.log");
  std::ranges::sort(expected);
  EXPECT_EQ(test::names_in(logs), expected);
  EXPECT_EQ(newest_run_log(data.path()), logs / install) << "the support report names the job's log";
  // A data folder that does not exist gives no log rather than an error.
  EXPECT_EQ(newest_run_log(data / "nowhere"), std::nullopt);
}

}  // namespace
}  // namespace corvane
