// Recovery of a left-behind lock in a real data folder, with the stand-in host.
#include "status/recovery.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <regex>
#include <thread>
#include <string_view>

#include "core/busy_claim.h"
#include "core/clock.h"
#include "status/install_lock.h"

#include "host/plugin_commands.h"
#include "platform/files.h"
#include "platform/os.h"
#include "support/fixtures.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* SUCCESS_MESSAGE =
    "The previous writer has stopped. Its lock and current host state were saved. Refresh and retry the tools you "
    "still want; completed installations will be preserved.";
static_assert(std::string_view(SUCCESS_MESSAGE) == WRITER_STOPPED_MESSAGE);

// A process of our own that runs until the test ends: it stands for any live process.
struct LiveProcess {
  LiveProcess() : pid(static_cast<std::uint32_t>(::fork())) {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~LiveProcess() {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  }
  std::uint32_t pid;
};

class Recovery : public testing::Test {
 public:
  void SetUp() override { fs::create_directories(data_); }
  void write_lock(const std::string& text) { test::write_file(data_ / "host-write.lock", text); }
  Result<Json> recover() { return recover_interrupted_lock(*context_); }

  LiveProcess live_;
  test::StandInHost host_;
  test::TempDir home_;
  fs::path data_ = home_ / "data";
  std::unique_ptr<SetupContext> context_ = test::make_context(test::StandInHost::program(), data_);
};

TEST_F(Recovery, SetsAsideTheLockOfAnEndedWriterWithARecord) {
  host_.preinstall(test::demo_kit_dir() / "ledger-lens", "ledger-lens@corvane-ledger-lens");
  const std::string lock = R"({"at":1700000000,"pid":)" + std::to_string(test::ended_process_id()) + "}";
  write_lock(lock);

  auto answer = recover();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(compact_text(*answer), compact_text(Json{{"message", SUCCESS_MESSAGE}, {"recovered", true}}));

  EXPECT_FALSE(fs::exists(data_ / "host-write.lock"));
  std::vector<fs::path> saved, records;
  for (const auto& entry : fs::directory_iterator(data_))
    if (entry.path().filename().string().starts_with("recovered-lock-")) saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(std::regex_match(saved[0].filename().string(), std::regex("recovered-lock-[0-9a-f]{48}\\.json")));
  EXPECT_EQ(test::read_file(saved[0]), lock);

  for (const auto& entry : fs::directory_iterator(data_ / "recovery")) records.push_back(entry.path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(std::regex_match(records[0].filename().string(), std::regex("[0-9a-f]{48}\\.json")));
  const std::string text = test::read_file(records[0]);
  const Json record = Json::parse(text);
  EXPECT_EQ(text, record_text(record));
  EXPECT_EQ(record["action"], "Reviewed stopped writer and current host state; no interrupted command replayed");
  EXPECT_EQ(record["previousLock"], Json::parse(lock));
  auto list = list_host_plugins(*context_);
  ASSERT_TRUE(list);
  EXPECT_EQ(record["installed"], (*list)["installed"]);
  EXPECT_EQ(record["installed"].size(), 1u);
  EXPECT_TRUE(record["observedAt"].is_number_unsigned());
  EXPECT_EQ(record.size(), 4u);
  // Only the plugin list ran.
  for (const auto& command : host_.commands()) EXPECT_EQ(command[1], "list");
}

TEST_F(Recovery, AHostListWithoutInstalledIsRecordedAsNull) {
  host_.set_fault("list", {{"patch", {{"installed", nullptr}}}});
  write_lock(R"({"pid":)" + std::to_string(test::ended_process_id()) + "}");
  auto answer = recover();
  ASSERT_TRUE(answer) << answer.error();
  const auto record = fs::directory_iterator(data_ / "recovery")->path();
  const Json saved = Json::parse(test::read_file(record));
  ASSERT_TRUE(saved.contains("installed"));
  EXPECT_TRUE(saved["installed"].is_null());
}

// Every lock that nothing can still hold is set aside: the answer, the lock moved unchanged to
// "recovered-lock-{random}.json", and one recovery record keeping the lock as it was.
TEST_F(Recovery, SetsAsideEveryLockNothingCanStillHold) {
  const std::string own = std::to_string(os::current_pid());
  const std::string ended = std::to_string(test::ended_process_id());
  const std::string before_child = std::to_string(unix_now() - 3600);
  struct Case {
    std::string name;
    std::string lock;
    const char* message;
    Json previous;  // what the record keeps: the lock's JSON, or its text when it is none
  };
  const auto parsed = [](const std::string& text) { return Json::parse(text); };
  const std::string zero = R"({"at":1700000000,"pid":0})";
  const std::string two_to_32 = R"({"at":1700000000,"pid":4294967296})";
  const std::string own_in_low_bits = R"({"pid":)" + std::to_string((1ull << 32) + std::stoull(own)) + "}";
  const std::string own_lock = R"({"at":)" + std::to_string(unix_now()) + R"(,"pid":)" + own + "}";
  const std::string reused = R"({"at":)" + before_child + R"(,"pid":)" + std::to_string(live_.pid) + "}";
  const std::string dead = R"({"at":1700000000,"pid":)" + ended + "}";
  const std::vector<Case> cases = {
      {"an empty lock", "", OWNERLESS_LOCK_RECOVERED_MESSAGE, Json("")},
      {"a truncated record", R"({"at":1700000000,"pid":12)", OWNERLESS_LOCK_RECOVERED_MESSAGE,
       Json(R"({"at":1700000000,"pid":12)")},
      {"bytes that are no text", "\xff\xfe{", OWNERLESS_LOCK_RECOVERED_MESSAGE, Json("\xEF\xBF\xBD\xEF\xBF\xBD{")},
      {"pid 0", zero, OWNERLESS_LOCK_RECOVERED_MESSAGE, parsed(zero)},
      {"pid 2^32", two_to_32, OWNERLESS_LOCK_RECOVERED_MESSAGE, parsed(two_to_32)},
      {"pid beyond 32 bits naming this process in its low bits", own_in_low_bits, OWNERLESS_LOCK_RECOVERED_MESSAGE,
       parsed(own_in_low_bits)},
      {"this process's own lock while no job runs", own_lock, WRITER_STOPPED_MESSAGE, parsed(own_lock)},
      {"a live process started after the lock was taken", reused, WRITER_STOPPED_MESSAGE, parsed(reused)},
      {"a dead process", dead, WRITER_STOPPED_MESSAGE, parsed(dead)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    write_lock(c.lock);

    auto answer = recover();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(compact_text(*answer), compact_text(Json{{"message", c.message}, {"recovered", true}}));

    const auto names = test::names_in(data_);
    ASSERT_EQ(names.size(), 2u) << "the saved lock and the recovery folder, nothing else";
    EXPECT_TRUE(std::regex_match(names[0], std::regex("recovered-lock-[0-9a-f]{48}\\.json"))) << names[0];
    EXPECT_EQ(names[1], "recovery");
    EXPECT_EQ(test::read_file(data_ / names[0]), c.lock) << "the lock's bytes moved unchanged";
    const auto records = test::names_in(data_ / "recovery");
    ASSERT_EQ(records.size(), 1u);
    const Json record = Json::parse(test::read_file(data_ / "recovery" / records[0]));
    EXPECT_EQ(compact_text(record["previousLock"]), compact_text(c.previous));
  }
  EXPECT_EQ(lock_writer_running(live_.pid), true) << "the unrelated process still runs";
}

TEST_F(Recovery, EveryRefusalAnswersItsMessageAndChangesNothing) {
  const std::string ended = std::to_string(test::ended_process_id());
  const std::string own = std::to_string(os::current_pid());
  const std::string unverifiable = "The saved lock has no verifiable process owner; preserve it and contact support";
  struct Case {
    std::string name;
    std::optional<std::string> lock;  // none: no lock file
    std::string message;
    std::function<void(Recovery&)> arrange = nullptr;
  };
  const std::vector<Case> cases = {
      {"no lock file", std::nullopt, "{lock}: No such file or directory (os error 2)"},
      {"pid a string", R"({"pid":")" + ended + "\"}", unverifiable},
      {"pid negative", R"({"pid":-)" + ended + "}", unverifiable},
      {"pid fractional", R"({"pid":)" + ended + ".5}", unverifiable},
      {"pid written with a fraction", R"({"pid":)" + ended + ".0}", unverifiable},
      {"pid with an exponent", R"({"pid":1e3})", unverifiable},
      {"pid beyond 64 bits", R"({"pid":123456789012345678901234567890})", unverifiable},
      {"pid null", R"({"pid":null})", unverifiable},
      {"pid absent", R"({"at":1700000000})", unverifiable},
      {"lock an array", "[" + ended + "]", unverifiable},
      {"writer still running, started before the lock", R"({"at":)" + std::to_string(unix_now()) + R"(,"pid":)" +
       std::to_string(live_.pid) + "}",
       "The previous setup process is still running. Close it before recovery."},
      {"job running", R"({"pid":)" + ended + "}", "Setup is still working; wait for completion",
       [](Recovery& t) { t.context_->busy = true; }},
      {"job running, the lock naming this process", R"({"at":1,"pid":)" + own + "}",
       "Setup is still working; wait for completion", [](Recovery& t) { t.context_->busy = true; }},
      {"job running, the lock empty", "", "Setup is still working; wait for completion",
       [](Recovery& t) { t.context_->busy = true; }},
      {"no host program", R"({"pid":)" + ended + "}", HOST_NOT_FOUND_MESSAGE,
       [](Recovery& t) { t.context_ = test::make_context(std::nullopt, t.data_); }},
      {"host list fails", R"({"pid":)" + ended + "}", "Error: list refused",
       [](Recovery& t) { t.host_.set_fault("list", {{"exitCode", 1}, {"stderr", "Error: list refused"}}); }},
      {"record folder cannot be made", R"({"pid":)" + ended + "}", "Not a directory (os error 20)",
       [](Recovery& t) { test::write_file(t.data_ / "recovery", "in the way"); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(data_);
    fs::create_directories(data_);
    host_.set_fault("list", Json::object());
    context_ = test::make_context(test::StandInHost::program(), data_);
    if (c.lock) write_lock(*c.lock);
    if (c.arrange) c.arrange(*this);
    const auto before = test::folder_contents(data_);

    auto answer = recover();
    ASSERT_FALSE(answer) << c.name;
    std::string expected = c.message;
    if (auto at = expected.find("{lock}"); at != std::string::npos)
      expected.replace(at, 6, (data_ / "host-write.lock").string());
    EXPECT_EQ(answer.error(), expected) << c.name;
    EXPECT_EQ(test::folder_contents(data_), before) << c.name;
  }
}

TEST_F(Recovery, ALockGoneBeforeTheMoveGivesItsErrorAndNoRecord) {
  write_lock(R"({"pid":)" + std::to_string(test::ended_process_id()) + "}");
  // Remove the lock after it was read and before the rename: the host list, which the stand-in
  // logs before it sleeps, is the window.
  host_.clear_log();
  host_.set_fault("list", {{"sleep", 1}});
  std::thread remover([&] {
    while (host_.commands().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fs::remove(data_ / "host-write.lock");
  });
  auto answer = recover();
  remover.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(data_ / "recovery"));
}

// Two recoveries (two setup processes on one data folder) judge the same stale lock while the
// host's list is slow. The first sets it aside and a new setup takes a fresh lock; the second must
// not move that live lock: it puts it back as it was and refuses.
TEST_F(Recovery, TwoRecoveriesNeverSetAsideALockTakenMeanwhile) {
  write_lock(R"({"at":1700000000,"pid":)" + std::to_string(test::ended_process_id()) + "}");
  host_.set_fault("list", {{"sleep", 2}, {"times", 2}});
  auto other = test::make_context(test::StandInHost::program(), data_);
  std::optional<Result<Json>> first, second;
  std::thread one([&] { first = recover_interrupted_lock(*context_); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::thread two([&] { second = recover_interrupted_lock(*other); });
  // The fresh lock of a new setup (this process), as soon as the first recovery moved the old one.
  std::string fresh;
  for (int i = 0; i < 1000 && fresh.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!fs::exists(data_ / "host-write.lock") && take_install_lock(data_))
      fresh = test::read_file(data_ / "host-write.lock");
  }
  one.join();
  two.join();
  ASSERT_FALSE(fresh.empty());
  ASSERT_TRUE(*first) << first->error();
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error(), LOCK_CHANGED_MESSAGE);
  EXPECT_EQ(test::read_file(data_ / "host-write.lock"), fresh);
  // One lock set aside, one record, and nothing of the second recovery left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u) << testing::PrintToString(names);
  EXPECT_EQ(names[0], "host-write.lock");
  EXPECT_TRUE(names[1].starts_with("recovered-lock-"));
  EXPECT_EQ(names[2], "recovery");
  EXPECT_EQ(std::distance(fs::directory_iterator(data_ / "recovery"), fs::directory_iterator()), 1);
}

// The live writer's lock, taken while its clock was 5 s behind (or after the clock was stepped
// back): its creation mark, not the two clock readings, says it is the writer.
TEST_F(Recovery, ALiveWritersLockStaysWhateverTheClockDid) {
  const auto started = os::process_start_time(live_.pid);
  const auto mark = os::process_creation_mark(live_.pid);
  ASSERT_TRUE(started && mark);
  const std::string lock = lock_record_text(live_.pid, static_cast<std::uint64_t>(*started - 5), *mark);
  write_lock(lock);
  auto answer = recover();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The previous setup process is still running. Close it before recovery.");
  EXPECT_EQ(test::read_file(data_ / "host-write.lock"), lock);

  // The same id with another creation mark is a process that merely reuses it.
  write_lock(lock_record_text(live_.pid, unix_now(), *mark + "0"));
  auto reused = recover();
  EXPECT_TRUE(reused) << reused.error();
}

// The recovery holds the busy claim for its whole run: an install (or another recovery) of this
// program asked for meanwhile is refused, and the claim is free again afterwards.
TEST_F(Recovery, HoldsTheBusyClaimWhileItRuns) {
  write_lock(R"({"pid":)" + std::to_string(test::ended_process_id()) + "}");
  host_.clear_log();
  host_.set_fault("list", {{"sleep", 1}});
  std::optional<Result<Json>> answer;
  std::thread recovery([&] { answer = recover(); });
  while (host_.commands().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(BusyClaim::try_claim(context_->busy).has_value()) << "an install could start during recovery";
  auto again = recover_interrupted_lock(*context_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Setup is still working; wait for completion");
  recovery.join();
  ASSERT_TRUE(*answer) << answer->error();
  EXPECT_TRUE(BusyClaim::try_claim(context_->busy).has_value());
}

}  // namespace
}  // namespace corvane
