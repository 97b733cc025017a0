#pragma once
// The baseline the whole-install benchmarks measure against: the host commands an install of the
// demo kit needs, run as a plain script against the host's real CLI in a fresh home, with no
// setup in between. Not safe to run from several threads (it sets CODEX_HOME for its run).
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "host/plugin_commands.h"
#include "support/fixtures.h"
#include "util/json.h"

namespace corvane::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Seconds for, per tool of `collection`: `lists_before` lists, marketplace add, plugin add and
// the confirming list.
inline double plain_host_script(const Json& collection, int lists_before) {
  test::TempDir home;
  std::filesystem::create_directories(home / "codex");
  test::EnvGuard env("CODEX_HOME", (home / "codex").string());
  const HostCli host(test::real_host_cli());
  const auto begin = Clock::now();
  for (const Json& tool : collection["tools"]) {
    bool ok = true;
    for (int i = 0; i < lists_before && ok; ++i) ok = bool(host.list());
    ok = ok && host.add_marketplace(test::demo_kit_dir() / tool["payload"].get<std::string>()) &&
         host.add_plugin(tool) && host.list();
    if (!ok) std::fprintf(stderr, "a host command failed for %s\n", tool["id"].dump().c_str());
  }
  return seconds_since(begin);
}

// Seconds for the host commands one job needs: one list, per tool of `collection` marketplace
// add and plugin add, and one confirming list.
inline double floor_host_script(const Json& collection) {
  test::TempDir home;
  std::filesystem::create_directories(home / "codex");
  test::EnvGuard env("CODEX_HOME", (home / "codex").string());
  const HostCli host(test::real_host_cli());
  const auto begin = Clock::now();
  bool ok = bool(host.list());
  for (const Json& tool : collection["tools"])
    ok = ok && host.add_marketplace(test::demo_kit_dir() / tool["payload"].get<std::string>()) && host.add_plugin(tool);
  ok = ok && host.list();
  if (!ok) std::fprintf(stderr, "a host command failed\n");
  return seconds_since(begin);
}

}  // namespace corvane::bench
