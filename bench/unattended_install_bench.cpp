// What the unattended install adds to the host's own time: "corvane-setup --install all" run to
// its exit, installing the demo kit into a fresh home of the host's real CLI, against a plain
// script of the same host commands (for each tool: list, list again under the lock, marketplace
// add, plugin add and the confirming list) in another fresh home, measured in the same run.
// Prints the ratio; the goal is at most 1.05.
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

double unattended_install() {
  test::TempDir home;
  fs::create_directories(home / "codex");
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

}  // namespace

int main() {
  const Json collection = Json::parse(test::read_file(test::demo_kit_dir() / "collection.json"));
  constexpr int ROUNDS = 3;
  double setup_total = 0, script_total = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    setup_total += unattended_install();
    script_total += bench::plain_host_script(collection, 2);
  }
  const double setup = setup_total / ROUNDS, script = script_total / ROUNDS;
  std::printf("unattended install of the demo kit (11 tools), mean of %d rounds\n", ROUNDS);
  std::printf("  corvane-setup --install all: %7.2f s\n", setup);
  std::printf("  plain host commands:         %7.2f s\n", script);
  std::printf("  ratio setup / script:        %7.2f  (goal <= 1.05)\n", setup / script);
  return 0;
}
