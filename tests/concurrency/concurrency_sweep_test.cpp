// Setups started together on one data folder and one host: whole installs, removals, a page
// install, recoveries and status checks in rounds of 2, 3 and 5, against the stand-in host with
// random command delays (and a run killed in some rounds), then a few rounds against the host's
// real CLI. Judged after each round by states and logs only: the host still lists, no two changing
// host commands ran at once, every record is whole JSON, and a last install leaves every tool
// installed with no lock record behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "host/plugin_commands.h"
#include "status/install_lock.h"
#include "support/fixtures.h"
#include "support/program.h"
#include "support/stand_in_host.h"
#include "util/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Front { install_all, uninstall_one, page_install, recover, status };

class ConcurrencySweep : public testing::Test {
 protected:
  void SetUp() override {
    const Json collection = test::demo_collection();
    for (const Json& tool : collection["tools"]) {
      ids_.push_back(tool["id"]);
      if (tool["id"] != "corvane-tools") removable_.push_back(tool["id"]);
    }
    fs::create_directories(bin_);
    fs::create_symlink(test::StandInHost::program(), bin_ / "codex");
  }

  std::map<std::string, std::optional<std::string>> env(bool real_host) const {
    return {{"CORVANE_SETUP_HOME", (home_ / "data").string()},
            {"CODEX_HOME", (home_ / "codex").string()},
            {"LOCALAPPDATA", std::nullopt},
            // Through the npm launcher: a kill must end the launcher's native child as well.
            {"PATH", (real_host ? test::real_host_launcher_dir() : bin_).string() + ":/usr/bin:/bin"}};
  }

  // One front started; none for a page that did not start.
  struct Running {
    Front front;
    std::unique_ptr<test::SetupProcess> process;
    test::PageAddress page;
  };

  Running start(Front front, bool real_host) {
    Running run{front, nullptr, {}};
    switch (front) {
      case Front::install_all: run.process = spawn({"--install", "all"}, real_host); break;
      case Front::uninstall_one: run.process = spawn({"--uninstall", removable_[random_() % removable_.size()]}, real_host); break;
      case Front::recover: run.process = spawn({"--recover"}, real_host); break;
      case Front::status: run.process = spawn({"--status"}, real_host); break;
      case Front::page_install: {
        auto served = test::start_served(test::demo_kit_dir(), env(real_host));
        EXPECT_TRUE(served.process);
        run.process = std::move(served.process);
        run.page = served.address;
        const auto answer = test::http_exchange(
            run.page.port, test::page_request(run.page, "POST", "install", Json{{"ids", Json::array({ids_[0]})}}.dump()));
        EXPECT_EQ(answer.status, 200) << answer.body;
        break;
      }
    }
    return run;
  }

  std::unique_ptr<test::SetupProcess> spawn(std::vector<std::string> arguments, bool real_host) {
    return std::make_unique<test::SetupProcess>(test::setup_executable(), std::move(arguments), env(real_host));
  }

  // Waits for the front to end by itself; a page is ended once its job is complete.
  void finish(Running& run) {
    if (run.front == Front::page_install && run.page.port != 0) {
      for (int polls = 0; polls < 3000; ++polls) {
        const auto state = test::http_exchange(run.page.port, test::page_request(run.page, "GET", "state"));
        if (!state.answered) break;  // killed
        const Json parsed = Json::parse(state.body, nullptr, false);
        if (parsed.is_object() && parsed["busy"] == false && parsed["job"]["complete"] == true) break;
        std::this_thread::sleep_for(20ms);
      }
      ::kill(run.process->pid(), SIGKILL);  // idle now: holds no lock
    }
    EXPECT_TRUE(run.process->wait_exit(5min)) << "every run ends";
  }

  // Every record setup wrote is one whole JSON document.
  void expect_records_whole() const {
    const fs::path data = home_ / "data";
    for (const char* folder : {"transactions", "recovery"}) {
      if (!fs::exists(data / folder)) continue;
      for (const auto& entry : fs::directory_iterator(data / folder)) {
        EXPECT_TRUE(Json::parse(test::read_file(entry.path()), nullptr, false).is_object()) << entry.path();
      }
    }
    // Each kit's receipt ("receipt-{kit}.json").
    for (const auto& entry : fs::directory_iterator(data)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("receipt") && name.ends_with(".json")) {
        EXPECT_TRUE(Json::parse(test::read_file(entry.path()), nullptr, false).is_object()) << entry.path();
      }
    }
  }

  // No two host commands that change the host ran at the same time (lists may: a state request
  // or a status check reads while a job writes).
  void expect_no_changes_overlapped(const fs::path& spans_log) const {
    struct Span {
      std::int64_t start, end;
      std::string what;
    };
    std::vector<Span> changes;
    std::istringstream lines(fs::exists(spans_log) ? test::read_file(spans_log) : "");
    for (std::string line; std::getline(lines, line);) {
      const Json span = Json::parse(line, nullptr, false);
      ASSERT_TRUE(span.is_object()) << line;
      const std::string what = span["argv"].dump();
      if (what.find("\"list\"") != std::string::npos) continue;
      changes.push_back({span["start"].get<std::int64_t>(), span["end"].get<std::int64_t>(), what});
    }
    std::ranges::sort(changes, {}, &Span::start);
    for (std::size_t i = 1; i < changes.size(); ++i)
      EXPECT_GE(changes[i].start, changes[i - 1].end) << changes[i - 1].what << " overlapped " << changes[i].what;
  }

  void expect_settled(bool real_host) {
    // A last install: sets aside whatever a killed run left, and is the last job to finish.
    auto last = spawn({"--install", "all"}, real_host);
    ASSERT_EQ(last->wait_exit(5min), 0) << last->stdout_text() << last->stderr_text();
    EXPECT_FALSE(fs::exists(home_ / "data" / LOCK_RECORD_FILE_NAME)) << "no lock record is left";
    std::optional<test::EnvGuard> codex_home;
    if (real_host) codex_home.emplace("CODEX_HOME", (home_ / "codex").string());
    auto list = HostCli(real_host ? test::real_host_cli() : test::StandInHost::program()).list();
    ASSERT_TRUE(list) << "the host lists: " << list.error();
    std::size_t enabled = 0;
    for (const Json& entry : (*list)["installed"]) enabled += entry["enabled"] == true;
    EXPECT_EQ(enabled, ids_.size()) << list->dump();
    expect_records_whole();
  }

  test::TempDir home_;
  fs::path bin_ = home_ / "bin";
  std::vector<std::string> ids_;
  std::vector<std::string> removable_;  // the directory tool goes only with the whole kit
  std::mt19937 random_{20261217};
};

TEST_F(ConcurrencySweep, FrontsStartedTogetherNeverOverlapAndLeaveTheHostWhole) {
  test::StandInHost host;
  const fs::path spans = fs::path(std::getenv("CORVANE_STAND_IN_STATE")).string() + ".spans.log";
  const Front fronts[] = {Front::install_all, Front::uninstall_one, Front::page_install, Front::recover, Front::status};
  const int sizes[] = {2, 3, 5};
  for (int round = 0; round < 9; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(spans);
    // Random delays for every changing command and for the list, this round.
    Json state = host.state();
    for (const char* operation : {"list", "marketplace add", "marketplace remove", "add", "remove"})
      state["faults"][operation] = {{"sleep", static_cast<double>(random_() % 40) / 1000.0}};
    host.set_state(state);

    std::vector<Running> runs;
    for (int i = 0; i < sizes[round % 3]; ++i) runs.push_back(start(fronts[(round + i) % 5], false));
    const bool kill_one = round % 3 == 2;
    if (kill_one) {
      std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 400));
      ::kill(runs[random_() % runs.size()].process->pid(), SIGKILL);
    }
    for (Running& run : runs) finish(run);

    // A killed run's host command may outlive it; only rounds without a kill judge the spans.
    if (!kill_one) expect_no_changes_overlapped(spans);
    state = host.state();
    state.erase("faults");
    host.set_state(state);
    expect_records_whole();
    expect_settled(false);
    if (!kill_one) expect_no_changes_overlapped(spans);
  }
}

TEST_F(ConcurrencySweep, RunsStartedTogetherAgainstTheRealHost) {
  ASSERT_TRUE(fs::exists(test::real_host_cli())) << "scripts/setup.sh installs the host's CLI";
  fs::create_directories(home_ / "codex");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Running> runs;
    runs.push_back(start(Front::install_all, true));
    runs.push_back(start(round == 0 ? Front::install_all : Front::uninstall_one, true));
    runs.push_back(start(Front::recover, true));
    for (Running& run : runs) finish(run);
    expect_settled(true);
  }
}

}  // namespace
}  // namespace corvane
