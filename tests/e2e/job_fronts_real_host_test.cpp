// Another setup in the way (waited for) and a run killed in its host phase, for every front (the page, the
// command line) and every job kind (install, remove, repair), against the host's real CLI in a temporary
// home. A new front or kind adds rows here.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "core/clock.h"
#include "host/plugin_commands.h"
#include "status/install_lock.h"
#include "support/fixtures.h"
#include "support/program.h"
#include "util/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Front { page, command_line };
enum class Kind { install, remove, repair };
enum class Situation { lock_held, killed };

struct Row {
  Front front;
  Kind kind;
  Situation situation;
};

// The job kind's route on the page.
std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::install: return "install";
    case Kind::remove: return "remove";
    case Kind::repair: return "repair";
  }
  return "";
}

std::string row_name(const Row& row) {
  return std::string(row.front == Front::page ? "page" : "command line") + " / " +
         kind_name(row.kind) + " / " +
         (row.situation == Situation::lock_held ? "lock held" : "killed");
}

class JobFronts : public testing::Test {
 protected:
  // One tool keeps each row short; the directory tool comes with an install.
  const std::vector<std::string> tools_{"ledger-lens"};

  void SetUp() override { ASSERT_TRUE(fs::exists(test::real_host_cli())) << "scripts/setup.sh installs the host's CLI"; }

  std::map<std::string, std::optional<std::string>> env(const fs::path& home) const {
    return {{"CORVANE_SETUP_HOME", (home / "data").string()},
            {"CODEX_HOME", (home / "codex").string()},
            {"LOCALAPPDATA", std::nullopt},
            {"PATH", test::real_host_dir().string() + ":/usr/bin:/bin"}};
  }

  std::vector<std::string> arguments(Kind kind) const {
    std::string list;
    for (const std::string& id : tools_) list += (list.empty() ? "" : ",") + id;
    return {kind == Kind::remove ? "--uninstall" : "--" + kind_name(kind), list, "--json"};
  }

  int run(const fs::path& home, std::vector<std::string> args) const {
    test::SetupProcess process(test::setup_executable(), std::move(args), env(home));
    return process.wait_exit(5min).value_or(-1);
  }

  static Json host_list(const fs::path& home) {
    test::EnvGuard guard("CODEX_HOME", (home / "codex").string());
    auto list = HostCli(test::real_host_cli()).list();
    EXPECT_TRUE(list) << list.error();
    return list.value_or(Json());
  }

  // The selectors the host lists as installed and enabled.
  static std::set<std::string> enabled(const fs::path& home) {
    std::set<std::string> found;
    const Json list = host_list(home);
    for (const Json& entry : list["installed"])
      if (entry["enabled"] == true) found.insert(entry["pluginId"]);
    return found;
  }

  std::set<std::string> kit_selectors(bool with_directory) const {
    std::set<std::string> selectors;
    for (const std::string& id : tools_) selectors.insert(id + "@corvane-" + id);
    if (with_directory) selectors.insert("corvane-tools@corvane-tools");
    return selectors;
  }

  // The plugin manifest each of the named tools' copies loses.
  static fs::path plugin_manifest(const fs::path& home, const std::string& id) {
    for (const std::string& name : test::names_in(home / "data" / "packages"))
      if (name.starts_with(id + "-") && !name.ends_with(".complete"))
        return home / "data" / "packages" / name / "plugins" / id / ".codex-plugin" / "plugin.json";
    return {};
  }
  void damage_copies(const fs::path& home) const {
    for (const std::string& id : tools_) ASSERT_TRUE(fs::remove(plugin_manifest(home, id))) << id;
  }
  bool copies_whole(const fs::path& home) const {
    for (const std::string& id : tools_)
      if (!fs::exists(plugin_manifest(home, id))) return false;
    return true;
  }

  // Starts the job through `front`; gives the running process (served, or the command).
  std::unique_ptr<test::SetupProcess> start(Front front, Kind kind, const fs::path& home, test::PageAddress* address) {
    if (front == Front::command_line)
      return std::make_unique<test::SetupProcess>(test::setup_executable(), arguments(kind), env(home));
    auto served = test::start_served(test::demo_kit_dir(), env(home));
    EXPECT_TRUE(served.process);
    *address = served.address;
    const auto answer = test::http_exchange(
        address->port, test::page_request(*address, "POST", kind_name(kind), Json{{"ids", tools_}}.dump()));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return std::move(served.process);
  }

  // The final events of a finished job, from the page's state or the command's JSON lines.
  static std::vector<Json> finals(Front front, test::SetupProcess& process, const test::PageAddress& address,
                                  int* code) {
    std::vector<Json> events;
    if (front == Front::page) {
      for (int i = 0; i < 600; ++i) {
        const Json state = Json::parse(
            test::http_exchange(address.port, test::page_request(address, "GET", "state")).body, nullptr, false);
        if (state.is_object() && state["busy"] == false && state["job"]["complete"] == true) {
          for (const Json& event : state["job"]["events"])
            if (event["status"] != "working") events.push_back(event);
          break;
        }
        std::this_thread::sleep_for(200ms);
      }
      return events;
    }
    *code = process.wait_exit(5min).value_or(-1);
    std::istringstream lines(process.stdout_text());
    for (std::string line; std::getline(lines, line);) {
      const Json event = Json::parse(line, nullptr, false);
      // Not the closing line, which carries the exit code rather than an event.
      if (event.is_object() && !event.contains("exitCode") && event["status"] != "working") events.push_back(event);
    }
    return events;
  }
};

TEST_F(JobFronts, AnotherSetupInTheWayAndAKilledRunForEveryFrontAndKind) {
  std::vector<Row> rows;
  for (Front front : {Front::page, Front::command_line})
    for (Kind kind : {Kind::install, Kind::remove, Kind::repair})
      for (Situation situation : {Situation::lock_held, Situation::killed}) rows.push_back({front, kind, situation});

  for (const Row& row : rows) {
    SCOPED_TRACE(row_name(row));
    test::TempDir home;
    fs::create_directories(home / "codex");
    if (row.kind != Kind::install) {
      ASSERT_EQ(run(home.path(), arguments(Kind::install)), 0);
    }
    // A repair with work to do: a file of each copy lost.
    if (row.kind == Kind::repair) damage_copies(home.path());
    const std::set<std::string> before = enabled(home.path());
    const fs::path lock = home / "data" / LOCK_RECORD_FILE_NAME;
    test::PageAddress address;

    if (row.situation == Situation::lock_held) {
      // A lock its writer (this test, running since before) holds, and lets go while the job
      // waits for it: the job then does its work as if nobody had been in the way.
      const std::string held = lock_record_text(static_cast<std::uint32_t>(::getpid()), unix_now());
      test::write_file(lock, held);
      auto process = start(row.front, row.kind, home.path(), &address);
      if (row.front == Front::page) {
        bool waiting = false;
        for (int i = 0; i < 300 && !waiting; ++i) {
          const Json state = Json::parse(
              test::http_exchange(address.port, test::page_request(address, "GET", "state")).body, nullptr, false);
          if (state.is_object())
            for (const Json& event : state["job"]["events"]) waiting = waiting || event["reason"] == "waiting";
          if (!waiting) std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(waiting) << "the page says it waits";
      } else {
        // The run says it waits, in its own JSON lines, before the lock goes.
        bool waiting = false;
        for (int i = 0; i < 300 && !waiting; ++i) {
          std::istringstream lines(process->stdout_text());
          for (std::string line; std::getline(lines, line);)
            waiting = waiting || Json::parse(line, nullptr, false).value("reason", "") == "waiting";
          if (!waiting) std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(waiting) << "the command line says it waits";
      }
      EXPECT_EQ(test::read_file(lock), held) << "another setup's lock is left alone";
      fs::remove(lock);
      int code = -1;
      const std::vector<Json> events = finals(row.front, *process, address, &code);
      ASSERT_EQ(events.size(), tools_.size() + (row.kind == Kind::install ? 1 : 0));
      for (const Json& event : events) EXPECT_EQ(event["status"], "complete") << event;
      if (row.front == Front::command_line) {
        EXPECT_EQ(code, 0);
      }
      if (row.kind != Kind::remove) {
        EXPECT_EQ(enabled(home.path()), kit_selectors(true));
      } else {
        EXPECT_EQ(enabled(home.path()), std::set<std::string>{"corvane-tools@corvane-tools"});
      }
      if (row.kind == Kind::repair) {
        for (const Json& event : events) EXPECT_EQ(event["reason"], "repaired") << event;
        EXPECT_TRUE(copies_whole(home.path()));
      }
      EXPECT_FALSE(fs::exists(lock));
      continue;
    }

    // Killed in a tool's host phase; recovered; the same job again through the command line.
    auto process = start(row.front, row.kind, home.path(), &address);
    ASSERT_TRUE(test::kill_in_host_phase(*process, lock));
    ASSERT_EQ(process->wait_exit(1min), 128 + SIGKILL);
    if (fs::exists(lock)) {
      EXPECT_EQ(run(home.path(), {"--recover"}), 0);
    }
    EXPECT_EQ(run(home.path(), arguments(row.kind)), 0);
    EXPECT_FALSE(fs::exists(lock));
    if (row.kind == Kind::repair) {
      EXPECT_TRUE(copies_whole(home.path()));
    }
    if (row.kind != Kind::remove) {
      EXPECT_EQ(enabled(home.path()), kit_selectors(true));
    } else {
      EXPECT_EQ(enabled(home.path()), std::set<std::string>{"corvane-tools@corvane-tools"});
      for (const auto& name : test::names_in(home / "data" / "packages"))
        EXPECT_TRUE(name.starts_with("corvane-tools-")) << name << " is left";
    }
    for (const auto& name : test::names_in(home / "data" / "transactions")) {
      const Json record = Json::parse(test::read_file(home / "data" / "transactions" / name), nullptr, false);
      ASSERT_TRUE(record.is_object()) << name << " is whole";
    }
  }
}

}  // namespace
}  // namespace corvane
