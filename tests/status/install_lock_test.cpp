// The lock file, the lock record's owner rule and the liveness test against real processes.
#include "status/install_lock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "platform/os.h"
#include "support/fixtures.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A process that has ended and was reaped: its id names no process any more.
std::uint32_t ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

TEST(InstallLock, IsTakenOnceWithItsCompactRecordAndReleased) {
  test::TempDir home;
  const fs::path data = home / "data";
  ASSERT_TRUE(take_install_lock(data));
  const std::string record = test::read_file(data / "host-write.lock");
  EXPECT_TRUE(std::regex_match(record, std::regex(R"(\{"at":[0-9]+,"pid":[0-9]+\})"))) << record;
  EXPECT_EQ(Json::parse(record)["pid"], os::current_pid());

  auto second = take_install_lock(data);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), LOCK_HELD_MESSAGE);
  EXPECT_EQ(test::read_file(data / "host-write.lock"), record) << "a held lock is not touched";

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

TEST(LockWriterRunning, TellsALiveProcessFromAnEndedOne) {
  EXPECT_EQ(lock_writer_running(os::current_pid()), true);
  EXPECT_EQ(lock_writer_running(1), true) << "init runs and is not ours to signal";
  EXPECT_EQ(lock_writer_running(ended_process_id()), false);
  // Ids that name no single process are never signalled.
  EXPECT_EQ(lock_writer_running(0), false);
  EXPECT_EQ(lock_writer_running(0x80000000u), false);
  EXPECT_EQ(lock_writer_running(0xFFFFFFFFu), false);
}

}  // namespace
}  // namespace corvane
