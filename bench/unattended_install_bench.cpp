// What the unattended install adds to the host's own time: "corvane-setup --install all" run to
// its exit, installing the demo kit into a fresh home of the host's real CLI, against two plain
// scripts in other fresh homes, measured in the same run: the floor (the commands one job needs:
// one list, marketplace add and plugin add per tool, one list; goal at most 1.15) and the
// per-tool script of five commands per tool (list, list again under a per-tool lock, marketplace
// add, plugin add, confirming list; goal at most 0.6). Then the same command again over the installed
// kit, where every tool is already there and its package copy is compared with the kit before it
// is called already installed, against one plain list of the host (the least such a run asks of
// the host).
#include <chrono>
#include <cstdio>
#include <string>

#include "host/plugin_commands.h"
#include "host_script.h"
#include "support/fixtures.h"
#include "support/program.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using bench::Clock;
using bench::seconds_since;

// Seconds for one "--install all" run in `home`.
double install_all(const fs::path& home) {
  const auto begin = Clock::now();
  test::SetupProcess process(test::setup_executable(), {"--install", "all"},
                             {{"CORVANE_SETUP_HOME", (home / "data").string()},
                              {"CODEX_HOME", (home / "codex").string()},
                              {"LOCALAPPDATA", std::nullopt},
                              {"PATH", test::real_host_dir().string() + ":/usr/bin:/bin"}});
  const auto status = process.wait_exit(std::chrono::minutes(10));
  const double elapsed = seconds_since(begin);
  if (status != 0) std::fprintf(stderr, "the install ended with %d:\n%s", status.value_or(-1), process.stdout_text().c_str());
  return elapsed;
}

struct Rounds {
  double first;  // a first install into a fresh home
  double again;  // the same install run again over it
  double list;   // one plain list of the host holding the kit
};

Rounds unattended_install() {
  test::TempDir home;
  fs::create_directories(home / "codex");
  Rounds rounds{};
  rounds.first = install_all(home.path());
  rounds.again = install_all(home.path());
  test::EnvGuard env("CODEX_HOME", (home / "codex").string());
  const HostCli host(test::real_host_cli());
  const auto begin = Clock::now();
  if (!host.list()) std::fprintf(stderr, "the host's list failed\n");
  rounds.list = seconds_since(begin);
  return rounds;
}

}  // namespace

int main() {
  const Json collection = Json::parse(test::read_file(test::demo_kit_dir() / "collection.json"));
  constexpr int ROUNDS = 3;
  double setup_total = 0, again_total = 0, list_total = 0, floor_total = 0, per_tool_total = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    const Rounds measured = unattended_install();
    setup_total += measured.first;
    again_total += measured.again;
    list_total += measured.list;
    floor_total += bench::floor_host_script(collection);
    per_tool_total += bench::plain_host_script(collection, 2);
  }
  const double setup = setup_total / ROUNDS, floor = floor_total / ROUNDS, per_tool = per_tool_total / ROUNDS;
  std::printf("unattended install of the demo kit (11 tools), mean of %d alternating rounds\n", ROUNDS);
  std::printf("  corvane-setup --install all:       %7.2f s\n", setup);
  std::printf("  floor script (list, 2/tool, list): %7.2f s\n", floor);
  std::printf("  per-tool script (5/tool):          %7.2f s\n", per_tool);
  std::printf("  ratio setup / floor:               %7.2f  (goal <= 1.15)\n", setup / floor);
  std::printf("  ratio setup / per-tool script:     %7.2f  (goal <= 0.6)\n", setup / per_tool);
  const double again = again_total / ROUNDS, list = list_total / ROUNDS;
  std::printf("  the same command again, all there: %7.2f s\n", again);
  std::printf("  one plain host list:               %7.2f s\n", list);
  return 0;
}
