// A setup killed while a host command runs: the command ends with it, and the next setup runs its
// own host commands only after that, never beside it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include "support/fixtures.h"
#include "support/program.h"
#include "support/stand_in_host.h"
#include "util/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::StandInHost;

// The host commands the stand-in logged, one JSON object a line, from `{state file}{suffix}`.
std::vector<Json> stand_in_lines(const std::string& suffix) {
  const fs::path log = std::string(std::getenv("CORVANE_STAND_IN_STATE")) + suffix;
  std::vector<Json> lines;
  if (!fs::exists(log)) return lines;
  std::istringstream text(test::read_file(log));
  for (std::string line; std::getline(text, line);) {
    Json parsed = Json::parse(line, nullptr, false);  // a line still being written is skipped
    if (!parsed.is_discarded()) lines.push_back(std::move(parsed));
  }
  return lines;
}

bool is_plugin_add(const Json& argv) {
  return std::find(argv.begin(), argv.end(), Json("add")) != argv.end() &&
         std::find(argv.begin(), argv.end(), Json("marketplace")) == argv.end();
}

TEST(SetupKilled, ItsHostCommandEndsAndTheNextRunNeverOverlapsIt) {
  StandInHost host;
  test::TempDir data, bin;
  fs::create_symlink(StandInHost::program(), bin / "codex");
  const std::map<std::string, std::optional<std::string>> env = {
      {"CORVANE_SETUP_HOME", data.path().string()},
      {"LOCALAPPDATA", std::nullopt},
      {"PATH", bin.path().string() + ":/usr/bin:/bin"}};
  // The first plugin add sleeps a minute: the setup is killed while it runs.
  host.set_fault("add", {{"sleep", 60}});
  pid_t command = 0;
  {
    test::SetupProcess first(test::setup_executable(), {"--install", "all"}, env);
    while (command == 0) {
      for (const Json& line : stand_in_lines(".log"))
        if (is_plugin_add(line["argv"])) command = line["pid"].get<pid_t>();
      if (command == 0) {
        ASSERT_FALSE(first.wait_exit(20ms)) << "the setup ended before its add: " << first.stderr_text();
      }
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, command, 0));
    ASSERT_GE(pidfd, 0) << "the add runs";
    ::kill(first.pid(), SIGKILL);
    ASSERT_TRUE(first.wait_exit(60s));
    // Readable once the command has ended; left running it would sleep a minute more.
    pollfd fds{pidfd, POLLIN, 0};
    const int ready = ::poll(&fds, 1, 30000);
    ::close(pidfd);
    EXPECT_EQ(ready, 1) << "the host command outlived its setup";
    if (ready != 1) ::kill(command, SIGKILL);
  }

  host.set_fault("add", Json::object());
  test::SetupProcess second(test::setup_executable(), {"--install", "all"}, env);
  const auto status = second.wait_exit(180s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << second.stdout_text() << second.stderr_text();
  // Every command that ended by itself, in start order: none began before the one before it ended.
  auto spans = stand_in_lines(".spans.log");
  std::sort(spans.begin(), spans.end(), [](const Json& a, const Json& b) { return a["start"] < b["start"]; });
  ASSERT_FALSE(spans.empty());
  for (std::size_t i = 1; i < spans.size(); ++i)
    EXPECT_GE(spans[i]["start"].get<std::int64_t>(), spans[i - 1]["end"].get<std::int64_t>())
        << spans[i - 1].dump() << " overlaps " << spans[i].dump();
  EXPECT_TRUE(std::none_of(spans.begin(), spans.end(), [&](const Json& s) { return s["pid"] == command; }))
      << "the killed add never finished by itself";
  const Json state = host.state();
  EXPECT_EQ(state["installed"].size(), Json::parse(test::read_file(test::demo_kit_dir() / "collection.json"))["tools"].size());
}

}  // namespace
}  // namespace corvane
