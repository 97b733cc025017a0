// The system lock and its record, the lock record's owner rule and the liveness test against real processes.
#include "status/install_lock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

const std::regex SYSTEM_RECORD(R"(\{"at":[0-9]+,"pid":[0-9]+,"systemLock":true,"writerCreated":"[^"]+"\})");

TEST(InstallLock, IsTakenOnceWithItsCompactRecordAndReleased) {
  test::TempDir home;
  const fs::path data = home / "data";
  LockOutcome first = try_take_install_lock(data);
  ASSERT_EQ(first.state, LockState::taken) << first.error;
  EXPECT_FALSE(first.set_aside);
  const std::string record = test::read_file(data / "host-write.lock");
  EXPECT_TRUE(std::regex_match(record, SYSTEM_RECORD)) << record;
  EXPECT_EQ(Json::parse(record)["pid"], os::current_pid());
  EXPECT_EQ(Json::parse(record)["writerCreated"], *os::process_creation_mark(os::current_pid()));
  EXPECT_EQ(test::names_in(data), (std::vector<std::string>{"host-write.lock", "install.lock"}))
      << "no temporary file stays";

  // Another holder in this very process is kept out as another process would be.
  LockOutcome second = try_take_install_lock(data);
  ASSERT_EQ(second.state, LockState::held);
  ASSERT_TRUE(second.holder);
  EXPECT_EQ(compact_text(*second.holder), record);
  EXPECT_FALSE(second.holder_ended);
  EXPECT_EQ(test::read_file(data / "host-write.lock"), record) << "a held lock is not touched";

  first.lock->release();
  EXPECT_EQ(test::names_in(data), std::vector<std::string>{"install.lock"}) << "the record goes, the locked file stays";
  first.lock->release();  // already released: nothing happens
  EXPECT_EQ(try_take_install_lock(data).state, LockState::taken);
}

// A purge removes the locked file only under its own lock: never while another setup holds it.
TEST(InstallLock, ThePurgeRemovesTheLockedFileOnlyWhenNoSetupHoldsIt) {
  test::TempDir home;
  const fs::path data = home / "data";
  LockOutcome running = try_take_install_lock(data);
  ASSERT_EQ(running.state, LockState::taken) << running.error;
  ASSERT_TRUE(remove_install_lock_file(data));
  EXPECT_TRUE(fs::exists(data / "install.lock")) << "a running setup keeps its locked file";
  EXPECT_EQ(try_take_install_lock(data).state, LockState::held);

  running.lock->release();
  ASSERT_TRUE(remove_install_lock_file(data));
  EXPECT_FALSE(fs::exists(data / "install.lock"));
  ASSERT_TRUE(remove_install_lock_file(data)) << "nothing there: nothing to do";
  LockOutcome next = try_take_install_lock(data);
  EXPECT_EQ(next.state, LockState::taken) << "the next setup makes the file anew";
}

// The holder removes only the record it wrote: one put there by anyone else stays.
TEST(InstallLock, ReleaseLeavesARecordItDidNotWrite) {
  test::TempDir home;
  LockOutcome taken = try_take_install_lock(home.path());
  ASSERT_EQ(taken.state, LockState::taken);
  test::write_file(home / "host-write.lock", R"({"at":1,"pid":1})");
  taken.lock->release();
  EXPECT_EQ(test::read_file(home / "host-write.lock"), R"({"at":1,"pid":1})");
}

// A folder the system will not let setup lock or write in is the system's error at once: never
// "another setup", and never waited for.
TEST(InstallLock, ASystemRefusalIsItsOwnErrorAndIsNotWaitedFor) {
  test::TempDir home;
  test::write_file(home / "file", "x");
  fs::create_directories(home / "lock-is-folder/install.lock");
  fs::create_directory_symlink(home / "nowhere", home / "dangling");
  struct Case {
    const char* name;
    fs::path data;
    const char* error;
  } cases[] = {
      {"the data folder's parent is a file", home / "file" / "data", "Not a directory (os error 20)"},
      {"the locked file is a folder", home / "lock-is-folder", "Is a directory (os error 21)"},
      {"the data folder is a dangling link", home / "dangling", "File exists (os error 17)"},
  };
  for (const Case& c : cases) {
    bool waited = false;
    LockOutcome outcome = wait_for_install_lock(c.data, 600, [&] { waited = true; });
    EXPECT_EQ(outcome.state, LockState::system_error) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_FALSE(waited) << c.name;
    EXPECT_FALSE(fs::exists(c.data / "host-write.lock")) << c.name;
  }
}

// A record found by the setup that takes the system lock: written under it, its writer has ended
// and it is set aside unjudged; an older setup's record is held while its writer runs.
TEST(InstallLock, ARecordFoundUnderTheSystemLockIsJudgedByItsKind) {
  const std::string mark = *os::process_creation_mark(os::current_pid());
  struct Case {
    const char* name;
    std::string record;
    LockState state;
    bool set_aside;
    bool holder_ended;
  } cases[] = {
      // Even in this live process's name: it no longer holds the system lock, so it is gone.
      {"written under the system lock", system_lock_record_text(os::current_pid(), unix_now(), mark), LockState::taken,
       true, false},
      {"an older setup's live writer", lock_record_text(os::current_pid(), unix_now(), mark), LockState::held, false,
       false},
      {"an older setup's ended writer", lock_record_text(test::ended_process_id(), unix_now()), LockState::held, false,
       true},
      {"damaged", R"({"at":1,"pi)", LockState::held, false, false},
  };
  for (const Case& c : cases) {
    test::TempDir home;
    test::write_file(home / "host-write.lock", c.record);
    LockOutcome outcome = wait_for_install_lock(home.path(), c.holder_ended ? 600 : 0, [] {});
    EXPECT_EQ(outcome.state, c.state) << c.name;
    EXPECT_EQ(outcome.set_aside.has_value(), c.set_aside) << c.name;
    EXPECT_EQ(outcome.holder_ended, c.holder_ended) << c.name;
    if (c.set_aside) {
      EXPECT_EQ(test::read_file(outcome.set_aside->moved), c.record) << "moved unchanged";
      EXPECT_TRUE(outcome.set_aside->moved.filename().string().starts_with("recovered-lock-"));
      EXPECT_TRUE(std::regex_match(test::read_file(home / "host-write.lock"), SYSTEM_RECORD)) << "its own now";
    } else {
      EXPECT_EQ(test::read_file(home / "host-write.lock"), c.record) << c.name;
    }
  }
}

// A setup killed while it holds the lock: the system releases it, and the next run takes it at
// once, with the dead one's record set aside.
TEST(InstallLock, AKilledHoldersLockIsTakenAtOnceByTheNextRun) {
  test::TempDir home;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LockOutcome outcome = try_take_install_lock(home.path());
    const char state = outcome.state == LockState::taken ? 't' : 'x';
    (void)!::write(ready[1], &state, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char state = 0;
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(state, 't');
  EXPECT_EQ(try_take_install_lock(home.path()).state, LockState::held) << "held while the child lives";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  bool waited = false;
  LockOutcome next = wait_for_install_lock(home.path(), 600, [&] { waited = true; });
  ASSERT_EQ(next.state, LockState::taken) << next.error;
  EXPECT_FALSE(waited);
  ASSERT_TRUE(next.set_aside);
  EXPECT_EQ(next.set_aside->previous["pid"], child);
}

TEST(InstallLock, RivalsTakingItAtOnceSeeNoneOrAWholeRecord) {
  // Threads of one process stand in for rival processes: the system lock decides between them.
  test::TempDir home;
  const fs::path data = home / "data";
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ready = 0;
    std::vector<std::string> seen(6);
    std::vector<LockOutcome> outcomes(seen.size());
    std::vector<std::thread> rivals;
    for (std::size_t i = 0; i < seen.size(); ++i)
      rivals.emplace_back([&, i] {
        ++ready;
        while (ready < static_cast<int>(seen.size())) std::this_thread::yield();
        // What a rival sees of the record just before its own attempt is nothing or a whole record.
        seen[i] = fs::exists(data / "host-write.lock") ? test::read_file(data / "host-write.lock") : "none";
        outcomes[i] = try_take_install_lock(data);
      });
    for (auto& rival : rivals) rival.join();
    EXPECT_EQ(std::ranges::count_if(outcomes, [](const LockOutcome& o) { return o.state == LockState::taken; }), 1)
        << "round " << round;
    EXPECT_EQ(std::ranges::count_if(outcomes, [](const LockOutcome& o) { return o.state == LockState::held; }),
              static_cast<long>(seen.size()) - 1);
    for (const std::string& text : seen) EXPECT_TRUE(text == "none" || std::regex_match(text, SYSTEM_RECORD)) << text;
    EXPECT_EQ(test::names_in(data), (std::vector<std::string>{"host-write.lock", "install.lock"}))
        << "no temporary file stays";
    outcomes.clear();  // every holder releases
    EXPECT_EQ(test::names_in(data), std::vector<std::string>{"install.lock"});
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
