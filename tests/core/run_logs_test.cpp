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
  EXPECT_EQ(run_log_name(951782400, 12), "setup-20000229-000000-12.log");
}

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

TEST(RunLogs, TheNewestAreKeptAndOtherFilesAreNeverRemoved) {
  test::TempDir data;
  const fs::path logs = data / RUN_LOGS_FOLDER;
  fs::create_directories(logs);
  std::vector<std::string> made;
  for (int i = 0; i < 23; ++i) made.push_back(run_log_name(1797478538 + i * 3600, 100 + i));
  // Made in a shuffled order: their names, not their files' ages, say which are newest.
  for (std::size_t i = 0; i < made.size(); ++i) test::write_file(logs / made[(i * 7) % made.size()], "x");
  test::write_file(logs / "operator-notes.log", "kept");

  EXPECT_EQ(newest_run_log(data.path()), logs / made.back());
  prune_run_logs(data.path());
  std::vector<std::string> expected(made.begin() + 3, made.end());
  expected.push_back("operator-notes.log");
  std::ranges::sort(expected);
  EXPECT_EQ(test::names_in(logs), expected);

  EXPECT_EQ(newest_run_log(data / "nowhere"), std::nullopt);
}

}  // namespace
}  // namespace corvane
