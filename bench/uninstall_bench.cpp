// What the unattended removal adds to the host's own time: "corvane-setup --uninstall all" run to
// its exit against a home where "--install all" put the demo kit, against a plain script of the
// same host commands (for each tool: list, plugin remove, marketplace remove and the confirming
// list) in another home holding the same kit, measured in the same run. Prints the ratio; the
// goal is at most 1.05.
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

std::map<std::string, std::optional<std::string>> setup_env(const fs::path& home) {
  return {{"CORVANE_SETUP_HOME", (home / "data").string()},
          {"CODEX_HOME", (home / "codex").string()},
          {"LOCALAPPDATA", std::nullopt},
          {"PATH", test::real_host_dir().string() + ":/usr/bin:/bin"}};
}

int run_setup(const fs::path& home, std::vector<std::string> arguments) {
  test::SetupProcess process(test::setup_executable(), std::move(arguments), setup_env(home));
  const auto status = process.wait_exit(std::chrono::minutes(10));
  if (status != 0) std::fprintf(stderr, "setup ended with %d:\n%s", status.value_or(-1), process.stdout_text().c_str());
  return status.value_or(-1);
}

double unattended_uninstall() {
  test::TempDir home;
  fs::create_directories(home / "codex");
  run_setup(home.path(), {"--install", "all"});
  const auto begin = Clock::now();
  run_setup(home.path(), {"--uninstall", "all"});
  return seconds_since(begin);
}

// The same kit installed by the plain script, then removed by plain host commands.
double plain_removal(const Json& collection) {
  test::TempDir home;
  fs::create_directories(home / "codex");
  test::EnvGuard env("CODEX_HOME", (home / "codex").string());
  const HostCli host(test::real_host_cli());
  for (const Json& tool : collection["tools"])
    if (!host.add_marketplace(test::demo_kit_dir() / tool["payload"].get<std::string>()) || !host.add_plugin(tool))
      std::fprintf(stderr, "could not install %s\n", tool["id"].dump().c_str());
  const auto begin = Clock::now();
  for (const Json& tool : collection["tools"]) {
    const std::string selector = tool["selector"];
    const bool ok = host.list() && host.remove_plugin(tool) &&
                    host.remove_marketplace(selector.substr(selector.find('@') + 1)) && host.list();
    if (!ok) std::fprintf(stderr, "a host command failed for %s\n", tool["id"].dump().c_str());
  }
  return seconds_since(begin);
}

}  // namespace

int main() {
  const Json collection = Json::parse(test::read_file(test::demo_kit_dir() / "collection.json"));
  constexpr int ROUNDS = 3;
  double setup_total = 0, script_total = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    setup_total += unattended_uninstall();
    script_total += plain_removal(collection);
  }
  const double setup = setup_total / ROUNDS, script = script_total / ROUNDS;
  std::printf("unattended removal of the demo kit (11 tools), mean of %d rounds\n", ROUNDS);
  std::printf("  corvane-setup --uninstall all: %7.2f s\n", setup);
  std::printf("  plain host commands:           %7.2f s\n", script);
  std::printf("  ratio setup / script:          %7.2f  (goal <= 1.05)\n", setup / script);
  return 0;
}
