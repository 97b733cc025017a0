// The program killed (SIGKILL) at random moments of a full installation, and at moments of its
// lock step, many times over one data folder and one host: whatever moment it dies, nothing it
// wrote is partial or corrupt, a lock it leaves holds the whole record of the dead process, and
// recovery followed by a new install finishes the work.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "platform/sha256.h"
#include "support/fixtures.h"
#include "support/program.h"
#include "support/stand_in_host.h"
#include "util/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::StandInHost;

class InstallKilled : public testing::Test {
 protected:
  void SetUp() override {
    // The stand-in host answers in milliseconds, so a kill can land anywhere in the job.
    fs::create_directories(bin_.path());
    fs::create_symlink(StandInHost::program(), bin_ / "codex");
    manifest_ = Json::parse(test::read_file(test::demo_kit_dir() / "collection.json"));
    for (const Json& tool : manifest_["tools"]) ids_.push_back(tool["id"]);
  }

  test::ServedProgram start() {
    return test::start_served(test::demo_kit_dir(), {{"CORVANE_SETUP_HOME", data_.path().string()},
                                                     {"LOCALAPPDATA", std::nullopt},
                                                     {"PATH", bin_.path().string() + ":/usr/bin:/bin"}});
  }

  static test::RawResponse post(const test::ServedProgram& served, const std::string& route, const Json& body) {
    return test::http_exchange(served.address.port, test::page_request(served.address, "POST", route, body.dump()));
  }
  static Json state(const test::ServedProgram& served) {
    return Json::parse(test::http_exchange(served.address.port, test::page_request(served.address, "GET", "state")).body,
                       nullptr, false);
  }

  // Every managed package folder holds exactly the bytes the manifest lists for its tool.
  void expect_packages_intact() {
    if (!fs::exists(data_ / "packages")) return;
    for (const auto& folder : fs::directory_iterator(data_ / "packages")) {
      const std::string name = folder.path().filename().string();
      if (name.rfind("staging-", 0) == 0) continue;  // left behind by a kill; never used
      if (name.ends_with(".complete")) continue;      // the mark beside a finished copy
      const Json* tool = nullptr;
      for (const Json& candidate : manifest_["tools"])
        if (name.rfind(candidate["id"].get<std::string>() + "-" + candidate["version"].get<std::string>() + "-", 0) == 0)
          tool = &candidate;
      ASSERT_TRUE(tool) << name;
      for (const Json& file : (*tool)["files"])
        EXPECT_EQ(sha256_hex(test::read_file(folder.path() / file["path"].get<std::string>())), file["sha256"])
            << folder.path() / file["path"].get<std::string>();
    }
  }

  void expect_records_complete() {
    if (fs::exists(data_ / "transactions"))
      for (const auto& entry : fs::directory_iterator(data_ / "transactions")) {
        if (entry.path().extension() == ".tmp") continue;  // a temporary the kill left; never read
        const Json record = Json::parse(test::read_file(entry.path()), nullptr, false);
        EXPECT_TRUE(record.is_object() && record["state"].is_string()) << entry.path();
      }
    if (fs::exists(data_ / "receipt-corvane-tools.json")) {
      const Json receipt = Json::parse(test::read_file(data_ / "receipt-corvane-tools.json"), nullptr, false);
      EXPECT_TRUE(receipt.is_object() && receipt["outcomes"].is_array()) << "receipt.json is whole";
    }
  }

  // A lock left behind holds the whole record of the process that died.
  void expect_whole_lock_of(int pid) {
    const std::string text = test::read_file(data_ / "host-write.lock");
    const Json lock = Json::parse(text, nullptr, false);
    ASSERT_TRUE(lock.is_object() && lock.size() == 4 && lock["at"].is_number_unsigned() &&
                lock["systemLock"] == true && lock["writerCreated"].is_string())
        << "'" << text << "'";
    EXPECT_EQ(lock["pid"], pid) << "the lock names the process that died";
  }

  void recover_lock() {
    auto next = start();
    ASSERT_TRUE(next.process);
    const auto recovered = post(next, "recover", Json::object());
    EXPECT_EQ(recovered.status, 200) << recovered.body;
    EXPECT_FALSE(fs::exists(data_ / "host-write.lock"));
  }

  // What a kill of `pid` must leave: whole packages and records, and a lock only with the dead
  // process's whole record, which recovery then sets aside. Counts the locks left in `locks_left`.
  void expect_sound_after_kill(int pid, int& locks_left) {
    expect_packages_intact();
    expect_records_complete();
    if (fs::exists(data_ / "host-write.lock")) {
      ++locks_left;
      expect_whole_lock_of(pid);
      recover_lock();
    }
  }

  // Installs every tool in one last run and expects all of them installed.
  void expect_last_run_installs_everything() {
    auto served = start();
    ASSERT_TRUE(served.process);
    ASSERT_EQ(post(served, "install", {{"ids", ids_}}).status, 200);
    Json s;
    for (int i = 0; i < 600; ++i) {
      s = state(served);
      if (s["busy"] == false && s["job"]["complete"] == true) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const Json& event : s["job"]["events"]) {
      if (event["status"] != "working") {
        EXPECT_EQ(event["status"], "complete") << event.dump();
      }
    }
    for (const Json& tool : s["tools"]) EXPECT_EQ(tool["state"], "installed") << tool["id"];
    expect_packages_intact();
    expect_records_complete();
  }

  StandInHost host_;
  test::TempDir data_;
  test::TempDir bin_;
  Json manifest_;
  std::vector<std::string> ids_;
};

TEST_F(InstallKilled, AtRandomMomentsLeavesNothingPartialAndRecoveryFinishesTheWork) {
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> delay_ms(0, 400);
  int locks_left = 0;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto served = start();
    ASSERT_TRUE(served.process);
    const int pid = served.process->pid();
    ASSERT_EQ(post(served, "install", {{"ids", ids_}}).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ::kill(pid, SIGKILL);
    served.process->wait_exit(std::chrono::seconds(10));

    expect_sound_after_kill(pid, locks_left);
  }

  expect_last_run_installs_everything();
  std::cout << "kills that left a lock behind: " << locks_left << " of 25\n";
}

// Kills aimed at the lock step: the moment the lock appears, the moment its temporary record
// file appears, and the moment that file has been written and closed, at the first, second
// or third host phase of the run. Whatever the moment, a lock that exists holds the whole record
// of the process that died, and recovery followed by a new install finishes the work.
TEST_F(InstallKilled, AtTheLockStepNeverLeavesALockWithoutItsRecord) {
  struct Moment {
    const char* name;
    std::uint32_t mask;
    bool (*matches)(std::string_view name);
  };
  const Moment moments[] = {
      {"lock in place", IN_CREATE | IN_MOVED_TO, [](std::string_view name) { return name == "host-write.lock"; }},
      {"record file created", IN_CREATE,
       [](std::string_view name) { return name.starts_with("host-write-") && name.ends_with(".tmp"); }},
      {"record file written", IN_CLOSE_WRITE,
       [](std::string_view name) { return name.starts_with("host-write-") && name.ends_with(".tmp"); }},
  };
  int locks_left = 0;
  for (int round = 0; round < 9; ++round) {
    const Moment& moment = moments[round % 3];
    // A job takes the lock once, before its first host command: each moment three times.
    const int phase = 1;
    SCOPED_TRACE(std::string(moment.name) + ", round " + std::to_string(round));
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, data_.path().c_str(), moment.mask), 0);

    auto served = start();
    ASSERT_TRUE(served.process);
    const int pid = served.process->pid();
    ASSERT_EQ(post(served, "install", {{"ids", ids_}}).status, 200);
    int seen = 0;
    bool killed = false;
    alignas(inotify_event) char buffer[4096];
    pollfd wait_for{watch, POLLIN, 0};
    // The job reaches its host phases within seconds; a minute means it never did.
    while (!killed && ::poll(&wait_for, 1, 60000) == 1) {
      const ssize_t length = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < length && !killed;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && moment.matches(event->name) && ++seen == phase) {
          ::kill(pid, SIGKILL);
          killed = true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    ::close(watch);
    ASSERT_TRUE(killed) << "the job reached the moment";
    served.process->wait_exit(std::chrono::seconds(10));

    expect_sound_after_kill(pid, locks_left);
  }
  expect_last_run_installs_everything();
  std::cout << "kills at the lock step that left a lock behind: " << locks_left << " of 9\n";
}

}  // namespace
}  // namespace corvane
