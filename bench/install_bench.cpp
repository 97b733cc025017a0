// What the setup adds to the host's own time when it installs the demo kit: the built program,
// driven over HTTP, installing into a fresh home of the host's real CLI, against a plain script
// of the host commands an install needs (for each tool: list, marketplace add, plugin add, and
// the confirming list) in another fresh home, measured in the same run. Prints the ratio and the
// setup process's peak memory.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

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

// VmHWM of a live process, in KiB; 0 when it cannot be read.
long peak_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double setup_install(const Json& collection, long* peak) {
  test::TempDir home;
  fs::create_directories(home / "codex");
  auto served = test::start_served(test::demo_kit_dir(), {{"CORVANE_SETUP_HOME", (home / "data").string()},
                                                          {"CODEX_HOME", (home / "codex").string()},
                                                          {"PATH", test::real_host_dir().string() + ":/usr/bin:/bin"}});
  if (!served.process) {
    std::fprintf(stderr, "the setup did not start\n");
    std::exit(1);
  }
  Json ids = Json::array();
  for (const Json& tool : collection["tools"]) ids.push_back(tool["id"]);
  const auto begin = Clock::now();
  test::http_exchange(served.address.port,
                      test::page_request(served.address, "POST", "install", Json{{"ids", ids}}.dump()));
  // The receipt is the job's last write; watching for it costs nothing, where polling "state"
  // would run a host listing each time and load the machine the job runs on.
  while (!fs::exists(home / "data" / "receipt-corvane-tools.json")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const Json state = Json::parse(
      test::http_exchange(served.address.port, test::page_request(served.address, "GET", "state")).body, nullptr, false);
  for (const Json& event : state["job"]["events"])
    if (event["status"] == "failed") std::fprintf(stderr, "failed: %s\n", event.dump().c_str());
  const double elapsed = seconds_since(begin);
  *peak = peak_kib(served.process->pid());
  return elapsed;
}

}  // namespace

int main() {
  const Json collection = Json::parse(test::read_file(test::demo_kit_dir() / "collection.json"));
  constexpr int ROUNDS = 3;
  double setup_total = 0, script_total = 0;
  long peak = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    long round_peak = 0;
    setup_total += setup_install(collection, &round_peak);
    script_total += bench::plain_host_script(collection, 1);
    peak = std::max(peak, round_peak);
  }
  const double setup = setup_total / ROUNDS, script = script_total / ROUNDS;
  std::printf("install of the demo kit (11 tools), mean of %d rounds\n", ROUNDS);
  std::printf("  setup over HTTP:       %7.2f s\n", setup);
  std::printf("  plain host commands:   %7.2f s\n", script);
  std::printf("  ratio setup / script:  %7.2f  (the setup runs one more list per tool: 5 commands against 4)\n",
              setup / script);
  std::printf("  setup peak memory:     %7ld KiB\n", peak);
  return 0;
}
