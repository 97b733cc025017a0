// The atomic record write against real files, and a writer killed in the middle of its writes.
#include "core/record_write.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <thread>

#include "support/fixtures.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(WriteJsonAtomically, WritesRecordTextIntoNewFolders) {
  test::TempDir dir;
  const fs::path target = dir / "recovery/deeper/record.json";
  const Json value = {{"zeta", 1},
                      {"alpha", {{"list", {1, "two", nullptr}}, {"empty", Json::object()}}},
                      {"none", Json::array()},
                      {"text", "quote \" and \xC3\xBC"},
                      {"flag", false}};
  ASSERT_TRUE(write_json_atomically(target, value));
  EXPECT_EQ(test::read_file(target),
            "{\n"
            "  \"alpha\": {\n"
            "    \"empty\": {},\n"
            "    \"list\": [\n"
            "      1,\n"
            "      \"two\",\n"
            "      null\n"
            "    ]\n"
            "  },\n"
            "  \"flag\": false,\n"
            "  \"none\": [],\n"
            "  \"text\": \"quote \\\" and \xC3\xBC\",\n"
            "  \"zeta\": 1\n"
            "}");
  // Only the record is left: the temporary file was renamed onto it.
  EXPECT_EQ(test::names_in(dir / "recovery/deeper"), std::vector<std::string>{"record.json"});
}

TEST(WriteJsonAtomically, ReplacesAnExistingRecord) {
  test::TempDir dir;
  test::write_file(dir / "receipt.json", "old content that is longer than the new one");
  ASSERT_TRUE(write_json_atomically(dir / "receipt.json", Json::object()));
  EXPECT_EQ(test::read_file(dir / "receipt.json"), "{}");
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"receipt.json"});
}

TEST(WriteJsonAtomically, TargetWithoutFolderIsMissingItsParent) {
  auto written = write_json_atomically("receipt.json", Json::object());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Missing parent");
}

TEST(WriteJsonAtomically, FolderThatCannotBeMadeGivesTheSystemError) {
  test::TempDir dir;
  test::write_file(dir / "file", "a file, not a folder");
  auto written = write_json_atomically(dir / "file/sub/receipt.json", Json::object());
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find(" (os error "), std::string::npos) << written.error();
  EXPECT_EQ(test::read_file(dir / "file"), "a file, not a folder");
}

TEST(WriteJsonAtomically, FailedRenameKeepsTheOldTargetAndLeavesTheTemporaryFile) {
  test::TempDir dir;
  // A folder with content at the target's name: the rename cannot replace it.
  test::write_file(dir / "receipt.json/kept.txt", "old");
  auto written = write_json_atomically(dir / "receipt.json", Json{{"a", 1}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  EXPECT_EQ(test::read_file(dir / "receipt.json/kept.txt"), "old");
  const auto names = test::names_in(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "receipt.json");
  EXPECT_TRUE(std::regex_match(names[1], std::regex("record-[0-9a-f]{48}\\.tmp"))) << names[1];
  EXPECT_EQ(test::read_file(dir / names[1]), "{\n  \"a\": 1\n}");
}

TEST(WriteJsonAtomically, TemporaryNamesAreFreshForEveryTarget) {
  test::TempDir dir;
  fs::create_directory(dir / "a.json");
  fs::create_directory(dir / "b.json");
  test::write_file(dir / "a.json/x", "");
  test::write_file(dir / "b.json/x", "");
  EXPECT_FALSE(write_json_atomically(dir / "a.json", 1));
  EXPECT_FALSE(write_json_atomically(dir / "b.json", 2));
  int temporaries = 0;
  for (const auto& name : test::names_in(dir.path())) temporaries += name.starts_with("record-");
  EXPECT_EQ(temporaries, 2);
}

// A writer killed at a random moment in a loop of record writes: the target always holds one
// complete record, the last one written or the one before, never a part or nothing.
TEST(WriteJsonAtomically, KilledWriterLeavesTheOldOrTheNewCompleteRecord) {
  test::TempDir dir;
  const fs::path target = dir / "receipt.json";
  auto record = [](int n) { return Json{{"n", n}, {"pad", std::string(64 * 1024 + n, static_cast<char>('a' + n % 26))}}; };
  ASSERT_TRUE(write_json_atomically(target, record(0)));

  std::mt19937 random(12345);
  int last_seen = 0;
  for (int round = 0; round < 60; ++round) {
    const int start = last_seen + 1;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int n = start;; ++n)
        if (!write_json_atomically(target, record(n))) ::_exit(3);
    }
    if (round % 2 == 1) {
      // Every other round lets the writer finish at least one record first (flushing to disk
      // may take longer than the random wait on a busy machine), then kills it somewhere later.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < limit) {
        Json now = Json::parse(test::read_file(target), nullptr, false);
        if (!now.is_discarded() && now["n"].get<int>() >= start) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, status " << status;

    const std::string text = test::read_file(target);
    Json found = Json::parse(text, nullptr, false);
    ASSERT_FALSE(found.is_discarded()) << "round " << round << ": partial record of " << text.size() << " bytes";
    const int n = found["n"].get<int>();
    ASSERT_GE(n, last_seen) << "round " << round;
    EXPECT_EQ(text, record_text(record(n))) << "round " << round;
    last_seen = n;
  }
  EXPECT_GT(last_seen, 0) << "the writers made progress";
}

}  // namespace
}  // namespace corvane
