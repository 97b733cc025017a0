// POST "recover" to the running program, against the host's real command-line program.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include "host/plugin_commands.h"
#include "support/fixtures.h"
#include "support/program.h"
#include "util/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Each test writes a lock file by hand into the data folder of a running program, posts "recover"
// and checks the answer together with what is left on disk. No install job is started, so every
// lock seen here comes from the test itself.
class RecoverRoute : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(test::real_host_dir() / "codex"));
    fs::create_directories(home_ / "codex");
    // Made here because the tests write the lock before the program has had a reason to create the
    // folder.
    fs::create_directories(data_);
    served_ = test::start_served(test::demo_kit_dir(), {{"CORVANE_SETUP_HOME", data_.string()},
                                                        {"CODEX_HOME", (home_ / "codex").string()},
                                                        {"PATH", test::real_host_dir().string() + ":/usr/bin:/bin"}});
    ASSERT_TRUE(served_.process);
  }

  // The host's own command line, run by the test with the program's CODEX_HOME.
  Result<Json> host(const std::vector<std::string>& arguments) {
    test::EnvGuard codex_home("CODEX_HOME", (home_ / "codex").string());
    return run_host_command(test::real_host_dir() / "codex", arguments);
  }

  // The body doesn't steer the recovery: the first test posts an unrelated document and still
  // succeeds.
  test::RawResponse recover(const std::string& body = "{}") {
    return test::http_exchange(served_.address.port, test::page_request(served_.address, "POST", "recover", body));
  }

  // The order matters: data_ is initialised from home_, and served_, declared last, is destroyed
  // first, while the folder still exists.
  test::TempDir home_;
  fs::path data_ = home_ / "data";
  test::ServedProgram served_;
};

TEST_F(RecoverRoute, SetsAsideALockLeftByAnEndedWriter) {
  // Something installed, so the record's copy of the host's list is not trivially empty.
  ASSERT_TRUE(host({"marketplace", "add", (test::demo_kit_dir() / "ledger-lens").string()}));
  ASSERT_TRUE(host({"add", "ledger-lens@corvane-ledger-lens"}));
  // The process id belonged to a process that has already ended, so no writer can still hold this
  // lock.
  const std::string lock = R"({"at":1700000000,"pid":)" + std::to_string(test::ended_process_id()) + "}";
  test::write_file(data_ / "host-write.lock", lock);

  const auto answer = recover(R"({"any": ["document"]})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("content-type"), "application/json");
  EXPECT_EQ(answer.body,
            R"({"message":"The previous writer has stopped. Its lock and current host state were saved. Refresh and )"
            R"(retry the tools you still want; completed installations will be preserved.","recovered":true})");

  EXPECT_FALSE(fs::exists(data_ / "host-write.lock"));
  int saved = 0;
  for (const auto& entry : fs::directory_iterator(data_)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("recovered-lock-")) continue;
    ++saved;
    EXPECT_TRUE(std::regex_match(name, std::regex("recovered-lock-[0-9a-f]{48}\\.json"))) << name;
    // The lock is kept byte for byte under a new name, with 48 hex digits to tell saved locks
    // apart.
    EXPECT_EQ(test::read_file(entry.path()), lock);
  }
  EXPECT_EQ(saved, 1);

  std::vector<fs::path> records;
  for (const auto& entry : fs::directory_iterator(data_ / "recovery")) records.push_back(entry.path());
  ASSERT_EQ(records.size(), 1u);
  const Json record = Json::parse(test::read_file(records[0]));
  // Compared as parsed JSON, since the record embeds the lock as a value and not as text.
  EXPECT_EQ(record["previousLock"], Json::parse(lock));
  auto list = host({"list"});
  ASSERT_TRUE(list) << list.error();
  // The host is asked again after the recovery, and nothing has changed it since, so both lists
  // must agree.
  EXPECT_EQ(record["installed"], (*list)["installed"]);
  ASSERT_EQ(record["installed"].size(), 1u);
  EXPECT_EQ(record["installed"][0]["pluginId"], "ledger-lens@corvane-ledger-lens");

  // The state no longer reports a lock, and a second recovery finds none.
  const auto state = test::http_exchange(served_.address.port, test::page_request(served_.address, "GET", "state"));
  EXPECT_EQ(Json::parse(state.body)["interruptedLock"], false);
  const auto again = recover();
  EXPECT_EQ(again.status, 400);
  // The first recovery moved the lock away, so this one fails on the missing file, named with its
  // full path.
  EXPECT_EQ(Json::parse(again.body)["error"], (data_ / "host-write.lock").string() + ": No such file or directory (os error 2)");
}

TEST_F(RecoverRoute, SetsAsideTheProgramsOwnIdleLockAndLocksNoProcessCanHold) {
  const std::string stopped =
      "The previous writer has stopped. Its lock and current host state were saved. Refresh and retry the tools you "
      "still want; completed installations will be preserved.";
  const std::string ownerless =
      "The saved lock was empty, damaged or named no possible setup process, so nothing could still hold it. It and "
      "current host state were saved. Refresh and retry the tools you still want; completed installations will be "
      "preserved.";
  // The first two name a living process that still can't be the writer. In the second, "at" is 1,
  // one second after the epoch and long before this test process started. The last three name no
  // possible owner: an empty file, JSON cut off in the middle, and process id 0.
  const std::pair<std::string, std::string> cases[] = {
      // The program's own host phase could not remove its lock; no job runs now.
      {R"({"at":)" + std::to_string(std::time(nullptr)) + R"(,"pid":)" + std::to_string(served_.process->pid()) + "}",
       stopped},
      // A process that started long after the lock was taken only reuses the id.
      {R"({"at":1,"pid":)" + std::to_string(::getpid()) + "}", stopped},
      {"", ownerless},
      {R"({"at":17)", ownerless},
      {R"({"pid":0})", ownerless},
  };
  for (const auto& [lock, message] : cases) {
    test::write_file(data_ / "host-write.lock", lock);
    const auto answer = recover();
    EXPECT_EQ(answer.status, 200) << lock;
    EXPECT_EQ(answer.body, compact_text(Json{{"message", message}, {"recovered", true}})) << lock;
    // Also what lets the next case start clean, as each one writes the same file.
    EXPECT_FALSE(fs::exists(data_ / "host-write.lock")) << lock;
  }
  // One recovery record for each of the five cases; none overwrites another.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_ / "recovery"), fs::directory_iterator()), 5);
}

TEST_F(RecoverRoute, RefusalsAnswerTheirMessageAndChangeNothing) {
  // No value means no lock file, unlike the empty text above, which is an empty file and is
  // recovered. The last four are readable JSON whose pid is a string, negative, fractional or
  // absent. These are refused, whereas pid 0 and broken JSON are set aside.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, (data_ / "host-write.lock").string() + ": No such file or directory (os error 2)"},
      // The test process started before this lock was taken: it may be the writer.
      {R"({"at":)" + std::to_string(std::time(nullptr)) + R"(,"pid":)" + std::to_string(::getpid()) + "}",
       "The previous setup process is still running. Close it before recovery."},
      {R"({"pid":"123"})", "The saved lock has no verifiable process owner; preserve it and contact support"},
      {R"({"pid":-5})", "The saved lock has no verifiable process owner; preserve it and contact support"},
      {R"({"pid":12.5})", "The saved lock has no verifiable process owner; preserve it and contact support"},
      {R"({"at":1})", "The saved lock has no verifiable process owner; preserve it and contact support"},
  };
  for (const auto& [lock, message] : cases) {
    // A refused lock stays in place, so it is cleared before the next case. Removing a file that
    // isn't there is no error, which the first case relies on.
    fs::remove(data_ / "host-write.lock");
    if (lock) test::write_file(data_ / "host-write.lock", *lock);
    // The file the system locks may be there, empty: it is only ever locked.
    auto without_lock_file = [](std::map<std::string, std::string> contents) {
      // Dropped only while empty: if something were written into it, it would stay in the snapshot
      // and show up as a difference.
      if (auto lock_file = contents.find("install.lock"); lock_file != contents.end() && lock_file->second.empty())
        contents.erase(lock_file);
      return contents;
    };
    // Names and contents of the data folder, the lock included, so a refusal that saved a record
    // or touched the lock would be noticed.
    const auto before = without_lock_file(test::folder_contents(data_));
    const auto answer = recover();
    EXPECT_EQ(answer.status, 400) << message;
    EXPECT_EQ(answer.header("content-type"), "application/json");
    EXPECT_EQ(answer.body, compact_text(Json{{"error", message}}));
    EXPECT_EQ(without_lock_file(test::folder_contents(data_)), before) << message;
    // A refused lock must still be reported by the state; the case without a lock has nothing to
    // report.
    if (lock) {
      const auto state = test::http_exchange(served_.address.port, test::page_request(served_.address, "GET", "state"));
      EXPECT_EQ(Json::parse(state.body)["interruptedLock"], true);
    }
  }
}

}  // namespace
}  // namespace corvane
