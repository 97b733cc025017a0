// What a connection probe costs beyond starting the tool's server: POST probe to the running
// setup program (with the stand-in host on PATH listing the demo tool "ledger-lens" as
// installed from the kit) against a bare start of the same server with the same arguments, fed
// the same 283 bytes and read to its end, measured in the same run. The host's listing, which
// every probe makes once, is measured alone too, to show where the difference goes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "collection/manifest.h"
#include "status/probe.h"
#include "support/fixtures.h"
#include "support/program.h"
#include "support/stand_in_host.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

const std::string TOOL = "ledger-lens";

void die(const char* what) {
  std::fprintf(stderr, "probe_bench: %s\n", what);
  std::exit(1);
}

// Starts `argv[0]` with `input` on a pipe and its output read to the end; false unless it exits 0.
bool spawn_and_read(std::vector<std::string> argv, const std::string& input) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) return false;
  bool ok = ::write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  ::close(in[1]);
  char buffer[65536];
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
}

template <class F>
double mean_ms(int iterations, F once) {
  const auto begin = Clock::now();
  for (int i = 0; i < iterations; ++i)
    if (!once()) die("a run failed");
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count() / iterations;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 200;
  const fs::path package = test::demo_kit_dir() / TOOL;
  const fs::path root = package / "plugins" / TOOL;

  // The demo server's command line, as the probe builds it from mcp.json.
  auto declaration = parse_json(test::read_file(root / "mcp.json"));
  if (!declaration) die("cannot read the demo tool's mcp.json");
  const Json& server = (*declaration)["mcpServers"][TOOL];
  std::string command = server["command"];
  command.replace(command.find("${PLUGIN_ROOT}"), 14, root.string());
  std::vector<std::string> server_argv{command};
  for (const Json& arg : server["args"]) server_argv.push_back(arg);

  test::StandInHost host;  // its state file is named in this process's environment
  host.preinstall(package, find_tool(test::demo_collection(), TOOL)->get()["selector"]);
  test::TempDir home;
  fs::create_directories(home / "bin");
  fs::create_symlink(test::StandInHost::program(), home / "bin" / "codex");
  auto served = test::start_served(test::demo_kit_dir(), {{"CORVANE_SETUP_HOME", (home / "data").string()},
                                                          {"LOCALAPPDATA", std::nullopt},
                                                          {"PATH", (home / "bin").string() + ":/usr/bin:/bin"}});
  if (!served.process) die("the setup program did not start");
  const std::string request = test::page_request(served.address, "POST", "probe", R"({"id":"ledger-lens"})");

  auto probe_over_http = [&] {
    auto answer = test::http_exchange(served.address.port, request);
    return answer.status == 200 && answer.body.find(R"("status":"responding")") != std::string::npos;
  };
  const std::string block(PROBE_DISCOVERY_BLOCK);
  auto bare_server = [&] { return spawn_and_read(server_argv, block); };
  auto bare_listing = [&] {
    return spawn_and_read({test::StandInHost::program().string(), "plugin", "list", "--json"}, "");
  };

  for (int i = 0; i < 10; ++i) probe_over_http(), bare_server(), bare_listing();  // warm caches
  // Interleaved rounds, so that a change in machine load touches all three alike.
  constexpr int rounds = 5;
  double probe = 0, bare = 0, listing = 0;
  for (int round = 0; round < rounds; ++round) {
    probe += mean_ms(iterations / rounds, probe_over_http);
    bare += mean_ms(iterations / rounds, bare_server);
    listing += mean_ms(iterations / rounds, bare_listing);
  }
  probe /= rounds;
  bare /= rounds;
  listing /= rounds;
  std::printf("iterations per case: %d\n", iterations);
  std::printf("bare start of the %s server, 283 bytes in, output read: %.3f ms\n", TOOL.c_str(), bare);
  std::printf("bare host listing (stand-in host):                        %.3f ms\n", listing);
  std::printf("POST probe over HTTP:                                     %.3f ms\n", probe);
  std::printf("  ratio probe / bare server start: %.2f\n", probe / bare);
  std::printf("  ratio probe / (bare server start + host listing): %.2f\n", probe / (bare + listing));
  return 0;
}
