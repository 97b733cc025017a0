// Removals that finish whatever was left before them, and a host that cannot list mended, through
// the built program: against the host's real CLI in a temporary home where it can show it, and
// against the stand-in host where a command must be slow enough to kill the setup inside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "host/plugin_commands.h"
#include "support/fixtures.h"
#include "support/program.h"
#include "support/real_host_test.h"
#include "support/stand_in_host.h"
#include "util/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string LEDGER_AT = "ledger-lens@corvane-ledger-lens";

// The JSON lines a command-line run printed, without its closing line.
std::vector<Json> printed_events(test::SetupProcess& process) {
  std::vector<Json> events;
  std::istringstream lines(process.stdout_text());
  for (std::string line; std::getline(lines, line);) {
    const Json event = Json::parse(line, nullptr, false);
    if (event.is_object() && !event.contains("exitCode")) events.push_back(event);
  }
  return events;
}

std::vector<std::string> copies_in(const fs::path& data, const std::string& id) {
  std::vector<std::string> found;
  for (const std::string& name : test::names_in(data / "packages"))
    if (name.starts_with(id + "-")) found.push_back(name);
  return found;
}

// Whether process `pid` has ended: no such process, or one that ended and waits to be reaped (an
// orphan's parent may be slow to reap it).
bool process_gone(int pid) {
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto state = stat.rfind(") ");
  return stat.empty() || state == std::string::npos || stat.substr(state + 2, 1) == "Z";
}

class RemovalRealHost : public test::RealHostTest {
 protected:
  int run(std::vector<std::string> args, std::vector<Json>* events = nullptr) const {
    test::SetupProcess process(test::setup_executable(), std::move(args), env());
    const int code = process.wait_exit(5min).value_or(-1);
    if (events) *events = printed_events(process);
    return code;
  }

  HostCli host() const { return HostCli(test::real_host_cli()); }

  // The host's plugin list and marketplace list both load; gives the registered names.
  std::vector<std::string> registered() const {
    test::EnvGuard guard("CODEX_HOME", (home_ / "codex").string());
    auto list = host().list();
    EXPECT_TRUE(list) << "the host lists: " << (list ? "" : list.error());
    auto marketplaces = host().list_marketplaces();
    EXPECT_TRUE(marketplaces) << (marketplaces ? "" : marketplaces.error());
    std::vector<std::string> names;
    if (marketplaces)
      for (const RegisteredMarketplace& marketplace : registered_marketplaces(*marketplaces))
        names.push_back(marketplace.name);
    return names;
  }
};

// The host's own "plugin remove" keeps the marketplace registered at setup's copy. The removal
// that follows, from the command line or the page, unregisters it before the copy goes, and the
// host still lists afterwards.
TEST_F(RemovalRealHost, APluginRemovedThroughTheHostThenRemovedBySetupLeavesTheHostListing) {
  for (const bool page : {false, true}) {
    SCOPED_TRACE(page ? "the page's Remove" : "--uninstall all");
    fs::remove_all(home_.path());
    fs::create_directories(home_ / "codex");
    ASSERT_EQ(run({"--install", "ledger-lens", "--json"}), 0);
    ASSERT_EQ(copies_in(home_ / "data", "ledger-lens").size(), 2u) << "the copy and its mark";
    {
      test::EnvGuard guard("CODEX_HOME", (home_ / "codex").string());
      auto removed = run_host_command(test::real_host_cli(), {"remove", LEDGER_AT});
      ASSERT_TRUE(removed) << removed.error();
    }

    if (page) {
      auto served = test::start_served(test::demo_kit_dir(), env());
      ASSERT_TRUE(served.process);
      const auto answer = test::http_exchange(
          served.address.port,
          test::page_request(served.address, "POST", "remove", Json{{"ids", {"ledger-lens"}}}.dump()));
      ASSERT_EQ(answer.status, 200) << answer.body;
      Json state;
      for (int i = 0; i < 1500; ++i) {
        state = Json::parse(
            test::http_exchange(served.address.port, test::page_request(served.address, "GET", "state")).body,
            nullptr, false);
        if (state.is_object() && state["busy"] == false && state["job"]["complete"] == true) break;
        std::this_thread::sleep_for(100ms);
      }
      Json final_event;
      for (const Json& event : state["job"]["events"])
        if (event["id"] == "ledger-lens" && event["status"] != "working") final_event = event;
      EXPECT_EQ(final_event["status"], "complete") << state.dump();
      EXPECT_EQ(final_event["reason"], "removed") << state.dump();
      EXPECT_EQ(registered(), std::vector<std::string>{"corvane-tools"});
    } else {
      std::vector<Json> events;
      EXPECT_EQ(run({"--uninstall", "all", "--json"}, &events), 0);
      for (const Json& event : events)
        if (event["id"] == "ledger-lens" && event["status"] != "working") {
          EXPECT_EQ(event["reason"], "removed") << event;
        }
      EXPECT_TRUE(registered().empty()) << "no marketplace of the kit is left";
      EXPECT_TRUE(copies_in(home_ / "data", "corvane-tools").empty());
    }
    EXPECT_TRUE(copies_in(home_ / "data", "ledger-lens").empty()) << "the copy is gone";
  }
}

// A copy deleted by hand while the host still uses it breaks every list; the next install
// rebuilds it from the kit, says so, and ends with the whole kit installed.
TEST_F(RemovalRealHost, AHostBrokenByAMissingCopyIsMendedByTheNextInstall) {
  ASSERT_EQ(run({"--install", "ledger-lens", "--json"}), 0);
  const auto copies = copies_in(home_ / "data", "ledger-lens");
  ASSERT_EQ(copies.size(), 2u);
  fs::remove_all(home_ / "data" / "packages" / copies[0]);
  {
    test::EnvGuard guard("CODEX_HOME", (home_ / "codex").string());
    auto broken = host().list();
    ASSERT_FALSE(broken) << "the host cannot list";
    ASSERT_NE(broken.error().find("corvane-ledger-lens"), std::string::npos) << broken.error();
  }

  std::vector<Json> events;
  EXPECT_EQ(run({"--install", "all", "--json"}, &events), 0);
  int mended = 0;
  for (const Json& event : events) {
    if (event["reason"] == "host-mended") ++mended;
    if (event["status"] != "working") {
      EXPECT_EQ(event["status"], "complete") << event;
    }
  }
  EXPECT_EQ(mended, 1);
  EXPECT_EQ(registered().size(), 11u);
  EXPECT_TRUE(fs::exists(home_ / "data" / "packages" / copies[0]));
}

// The setup killed while each host command of a removal runs (the stand-in host makes that
// command slow). Whatever the command had done, the next --uninstall ends complete: the host
// lists, no marketplace of the tool is left, its copy is gone and no removal record stays
// "prepared".
TEST(RemovalKilled, AtEachHostCommandTheNextRunFinishesIt) {
  struct Point {
    const char* operation;  // the stand-in's name for the command
    std::vector<std::string> argv;
    int occurrence;         // which run of that command of the removal
  } points[] = {
      {"remove", {"plugin", "remove", LEDGER_AT, "--json"}, 1},
      {"marketplace remove", {"plugin", "marketplace", "remove", "corvane-ledger-lens", "--json"}, 1},
      {"list", {"plugin", "list", "--json"}, 2},
      {"marketplace list", {"plugin", "marketplace", "list", "--json"}, 1},
  };
  for (const Point& point : points) {
    SCOPED_TRACE(point.operation);
    test::StandInHost host;
    test::TempDir data;
    test::TempDir bin;
    fs::create_symlink(test::StandInHost::program(), bin / "codex");
    const std::map<std::string, std::optional<std::string>> env{
        {"CORVANE_SETUP_HOME", data.path().string()},
        {"LOCALAPPDATA", std::nullopt},
        {"PATH", bin.path().string() + ":/usr/bin:/bin"}};
    const auto run = [&](std::vector<std::string> args) {
      test::SetupProcess process(test::setup_executable(), std::move(args), env);
      return process.wait_exit(5min).value_or(-1);
    };
    ASSERT_EQ(run({"--install", "ledger-lens", "--json"}), 0);
    host.clear_log();
    host.set_fault(point.operation, {{"sleep", 3}});

    test::SetupProcess removal(test::setup_executable(), {"--uninstall", "ledger-lens", "--json"}, env);
    // The state file's log names each command's process as it starts.
    const fs::path log = std::string(std::getenv("CORVANE_STAND_IN_STATE")) + ".log";
    int child = 0;
    for (int i = 0; i < 60000 && child == 0; ++i) {
      int seen = 0;
      std::istringstream lines(test::read_file(log));
      for (std::string line; std::getline(lines, line);) {
        const Json entry = Json::parse(line, nullptr, false);
        if (entry.is_object() && entry["argv"] == point.argv && ++seen == point.occurrence) child = entry["pid"];
      }
      if (child == 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(child, 0) << "the removal reached the command";
    ::kill(removal.pid(), SIGKILL);
    ASSERT_EQ(removal.wait_exit(1min), 128 + SIGKILL);
    // Whatever the killed setup's command still does, it does before the next run starts.
    for (int i = 0; i < 60000 && !process_gone(child); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(process_gone(child));
    host.set_fault(point.operation, Json::object());

    EXPECT_EQ(run({"--uninstall", "ledger-lens", "--json"}), 0);
    auto list = HostCli(test::StandInHost::program()).list();
    EXPECT_TRUE(list) << (list ? "" : list.error());
    const Json state = host.state();
    EXPECT_FALSE(state["marketplaces"].contains("corvane-ledger-lens")) << state.dump();
    for (const Json& entry : state["installed"]) EXPECT_NE(entry["pluginId"], LEDGER_AT);
    EXPECT_TRUE(copies_in(data.path(), "ledger-lens").empty());
    for (const std::string& name : test::names_in(data / "transactions")) {
      const Json record = Json::parse(test::read_file(data / "transactions" / name), nullptr, false);
      if (record.is_object() && record["kind"] == "remove") {
        EXPECT_NE(record["state"], "prepared") << name;
      }
    }
  }
}

}  // namespace
}  // namespace corvane
