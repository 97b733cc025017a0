// The lock file, the lock record's owner rule and the liveness test against real processes.
#include "status/install_lock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <regex>
#include <thread>

#include "core/clock.h"

#include "platform/files.h"
#include "platform/os.h"
#include "support/fixtures.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(InstallLock, IsTakenOnceWithItsCompactRecordAndReleased) {
  test::TempDir home;
  const fs::path data = home / "data";
  ASSERT_TRUE(take_install_lock(data));
  const std::string record = test::read_file(data / "host-write.lock");
  EXPECT_TRUE(std::regex_match(record, std::regex(R"(\{"at":[0-9]+,"pid":[0-9]+,"writerCreated":"[^"]+"\})")))
      << record;
  EXPECT_EQ(Json::parse(record)["pid"], os::current_pid());
  EXPECT_EQ(Json::parse(record)["writerCreated"], *os::process_creation_mark(os::current_pid()));
  EXPECT_EQ(test::names_in(data), std::vector<std::string>{"host-write.lock"}) << "no temporary file stays";

  auto second = take_install_lock(data);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), LOCK_HELD_MESSAGE);
  EXPECT_EQ(test::read_file(data / "host-write.lock"), record) << "a held lock is not touched";
  EXPECT_EQ(test::names_in(data), std::vector<std::string>{"host-write.lock"});

  release_install_lock(data);
  EXPECT_FALSE(fs::exists(data / "host-write.lock"));
  release_install_lock(data);  // already gone: nothing reported
  EXPECT_TRUE(take_install_lock(data));
}

TEST(InstallLock, AnyCreationFailureIsTheLockMessage) {
  test::TempDir home;
  fs::create_directories(home / "data/host-write.lock");  // a folder in its place
  EXPECT_EQ(take_install_lock(home / "data").error(), LOCK_HELD_MESSAGE);
  fs::create_directory_symlink(home / "nowhere", home / "data2");
  EXPECT_NE(take_install_lock(home / "data2").error(), LOCK_HELD_MESSAGE) << "a data folder that cannot be made";
}

TEST(InstallLock, RivalsTakingItAtOnceSeeNoneOrAWholeRecord) {
  // Threads of one process stand in for rival processes: the file system decides between them.
  test::TempDir home;
  const fs::path data = home / "data";
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ready = 0;
    std::atomic<int> taken = 0;
    std::vector<std::string> seen(6);
    std::vector<std::thread> rivals;
    for (std::size_t i = 0; i < seen.size(); ++i)
      rivals.emplace_back([&, i] {
        ++ready;
        while (ready < static_cast<int>(seen.size())) std::this_thread::yield();
        // What a rival sees of the lock just before its own attempt is nothing or a whole record.
        seen[i] = fs::exists(data / "host-write.lock") ? test::read_file(data / "host-write.lock") : "none";
        auto took = take_install_lock(data);
        if (took) ++taken;
        else EXPECT_EQ(took.error(), LOCK_HELD_MESSAGE);
      });
    for (auto& rival : rivals) rival.join();
    EXPECT_EQ(taken, 1) << "round " << round;
    for (const std::string& text : seen)
      EXPECT_TRUE(text == "none" || std::regex_match(text, std::regex(R"(\{"at":[0-9]+,"pid":[0-9]+,"writerCreated":"[^"]+"\})"))) << text;
    EXPECT_EQ(test::names_in(data), std::vector<std::string>{"host-write.lock"}) << "no temporary file stays";
    release_install_lock(data);
  }
}

TEST(LockOwnerPid, OnlyAWholeNumberThatCanBeAProcessIdQualifies) {
  EXPECT_EQ(lock_owner_pid(Json::parse(R"({"at":1,"pid":4242})")), 4242u);
  EXPECT_EQ(lock_owner_pid(Json::parse(R"({"pid":4294967295})")), 4294967295u);
  for (const char* text : {R"({"pid":"4242"})", R"({"pid":-4242})", R"({"pid":0})", R"({"pid":-0})",
                           R"({"pid":42.0})", R"({"pid":42.5})", R"({"pid":4e3})", R"({"pid":4294967296})",
                           R"({"pid":18446744073709551616})", R"({"pid":null})", R"({"at":1})", R"([4242])",
                           R"(4242)"}) {
    EXPECT_EQ(lock_owner_pid(Json::parse(text)), std::nullopt) << text;
  }
}

TEST(NamesNoPossibleOwner, OnlyWholeNumbersNoProcessCanHave) {
  for (const char* text : {R"({"pid":0})", R"({"at":1,"pid":4294967296})", R"({"pid":18446744073709551615})"})
    EXPECT_TRUE(names_no_possible_owner(Json::parse(text))) << text;
  // A real id, and the forms that do not say which process was meant, are no such proof.
  for (const char* text : {R"({"pid":1})", R"({"pid":4294967295})", R"({"pid":-0})", R"({"pid":"0"})",
                           R"({"pid":0.0})", R"({"pid":null})", R"({"at":1})", R"(0)"})
    EXPECT_FALSE(names_no_possible_owner(Json::parse(text))) << text;
}

TEST(LockWriterRunning, AProcessStartedAfterTheLockWasTakenIsNotItsWriter) {
  const std::uint64_t now = unix_now();
  const std::uint64_t own_start = static_cast<std::uint64_t>(*os::process_start_time(os::current_pid()));
  struct Case {
    const char* name;
    Json at;
    bool running;
  };
  const std::vector<Case> cases = {
      {"lock taken after the process started", Json(now), true},
      {"lock taken at the process's start", Json(own_start), true},
      {"process started within the clock slack after the lock", Json(own_start - 2), true},
      {"process started beyond the slack after the lock", Json(own_start - 3), false},
      {"process started an hour after the lock", Json(own_start - 3600), false},
      {"no time in the lock", Json(), true},
      {"a time that is no whole number", Json(static_cast<double>(own_start - 3600)), true},
      {"a negative time", Json(-1), true},
      {"the largest time", Json(std::numeric_limits<std::uint64_t>::max()), true},
  };
  for (const Case& c : cases) EXPECT_EQ(lock_writer_running(os::current_pid(), c.at), c.running) << c.name;
}

// With the writer's creation mark in the lock, only that mark decides: a clock stepped back or
// forward between the writer's start and its "at" never makes the live writer a stranger.
TEST(LockWriterRunning, TheWritersCreationMarkDecidesWithoutClocks) {
  const std::uint64_t own_start = static_cast<std::uint64_t>(*os::process_start_time(os::current_pid()));
  const Json own_mark = *os::process_creation_mark(os::current_pid());
  struct Case {
    const char* name;
    Json at;
    Json created;
    bool running;
  };
  const std::vector<Case> cases = {
      {"the clock was 5 s behind when the lock was taken", Json(own_start - 5), own_mark, true},
      {"the clock was an hour ahead", Json(own_start + 3600), own_mark, true},
      {"another process's mark: the id was reused", Json(own_start), Json(own_mark.get<std::string>() + "0"), false},
      {"a mark that is no text keeps the clock rule", Json(own_start - 5), Json(7), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lock_writer_running(os::current_pid(), c.at, c.created), c.running) << c.name;
  EXPECT_EQ(lock_writer_running(test::ended_process_id(), Json(own_start), own_mark), false);
}

TEST(LockWriterRunning, TellsALiveProcessFromAnEndedOne) {
  EXPECT_EQ(lock_writer_running(os::current_pid()), true);
  EXPECT_EQ(lock_writer_running(1), true) << "init runs and is not ours to signal";
  EXPECT_EQ(lock_writer_running(test::ended_process_id()), false);
  // Ids that name no single process are never signalled.
  EXPECT_EQ(lock_writer_running(0), false);
  EXPECT_EQ(lock_writer_running(0x80000000u), false);
  EXPECT_EQ(lock_writer_running(0xFFFFFFFFu), false);
}

}  // namespace
}  // namespace corvane
