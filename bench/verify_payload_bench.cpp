// A package the size real tools have (about 4,000 files and 25 MB, like a node server with its
// dependencies) against the demo kit, in the same run:
//  - payload verification against `sha256sum` of the same files (at most 1 is the aim);
//  - the peak memory that verifying and copying a package into the data directory adds, for
//    that package and for the demo kit's packages (files are held one at a time, so the two
//    should stay within a few MB of each other);
//  - the program's own share of a state request (the snapshot with no host to ask) with a
//    manifest of four such tools against the demo kit's manifest (at most 1.2 is the aim).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "collection/manifest.h"
#include "collection/package_copy.h"
#include "collection/payload.h"
#include "platform/sha256.h"
#include "status/state_snapshot.h"
#include "support/fixtures.h"
#include "support/stand_in_host.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Package {
  fs::path base;
  corvane::Json tool;
  std::vector<std::string> paths;  // full paths, for sha256sum
  std::size_t bytes = 0;
};

// 3,990 files of 0.5 to 10 KiB in nested folders, like a node package's sources, and a few large
// ones: about 4,000 files and 25 MB in all.
Package make_package(const fs::path& base) {
  Package package{base,
                  {{"id", "bench"}, {"payload", "bench"}, {"version", "1.0.0"},
                   {"contentSha256", std::string(64, 'a')}, {"files", corvane::Json::array()}},
                  {},
                  0};
  std::mt19937 random(7);
  auto add = [&](const std::string& relative, std::size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const fs::path path = base / "bench" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    package.tool["files"].push_back({{"path", relative}, {"sha256", corvane::sha256_hex(bytes)}});
    package.paths.push_back(path.string());
    package.bytes += size;
  };
  for (int i = 0; i < 3990; ++i)
    add("plugins/bench/server/node_modules/pkg" + std::to_string(i % 110) + "/dist/file" + std::to_string(i) + ".js",
        512 + random() % (9 * 1024 + 512));
  while (package.bytes < 25u * 1000 * 1000)
    add("plugins/bench/server/blob" + std::to_string(package.paths.size()) + ".bin", 1200u * 1024);
  return package;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double time_verify(const Package& package) {
  const auto start = Clock::now();
  auto verified = corvane::verify_payload(package.base, package.tool);
  const double took = seconds(start);
  if (!verified || verified->size() != package.paths.size()) {
    std::fprintf(stderr, "verification failed: %s\n", verified ? "wrong count" : verified.error().c_str());
    std::exit(1);
  }
  return took;
}

double time_sha256sum(const Package& package) {
  std::vector<char*> argv;
  std::string program = "sha256sum";
  argv.push_back(program.data());
  for (const std::string& path : package.paths) argv.push_back(const_cast<char*>(path.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "sha256sum cannot start\n");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = seconds(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "sha256sum failed\n");
    std::exit(1);
  }
  return took;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// The process's own peak resident size (VmHWM). Unlike getrusage's ru_maxrss it starts afresh
// with the new program after exec, instead of carrying the starting process's peak over.
long max_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

// The peak resident memory one verification adds, measured in a fresh process (this program
// started again with "measure"), so memory the allocator kept from earlier runs does not hide it.
double peak_growth_mib(const Package& package, const std::string& which) {
  const fs::path tool_file = package.base / "tool.json";
  std::ofstream(tool_file) << package.tool.dump();
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::string self = fs::read_symlink("/proc/self/exe").string(), mode = "measure", base = package.base.string();
  std::string what = which;
  char* argv[] = {self.data(), mode.data(), what.data(), base.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  char text[64] = {};
  (void)!read(pipe_fds[0], text, sizeof text - 1);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text[0] == '\0') {
    std::fprintf(stderr, "the measuring process failed (status %d)\n", status);
    return -1;
  }
  return std::atof(text) / 1024.0;
}

// Verifies and copies the tools of `collection` (kit folder `base`) into a fresh data folder and
// prints the peak memory that added, in KiB.
int measure_tools(const fs::path& base, const corvane::Json& tools) {
  corvane::test::TempDir data;
  const long before = max_rss_kib();
  for (const corvane::Json& tool : tools) {
    auto verified = corvane::verify_payload(base, tool);
    if (!verified) return 1;
    const std::string id = tool["id"];
    if (!corvane::ensure_package_copy(data.path(), tool, id, *verified)) return 1;
  }
  std::printf("%ld", max_rss_kib() - before);
  return 0;
}

int measure(const std::string& which, const fs::path& base) {
  if (which == "demo") {
    const corvane::Json collection = corvane::test::demo_collection();
    return measure_tools(corvane::test::demo_kit_dir(), collection["tools"]);
  }
  std::ifstream in(base / "tool.json");
  return measure_tools(base, corvane::Json::array({corvane::Json::parse(in)}));
}

// The median time of the program's own part of a state request (no host to list) for
// `collection`, in milliseconds.
double state_ms(const corvane::Json& collection) {
  corvane::test::TempDir data;
  corvane::SetupContext context(data.path(), data / "data", std::nullopt, collection);
  std::vector<double> times;
  for (int i = 0; i < 61; ++i) {
    const auto start = Clock::now();
    const corvane::Json snapshot = corvane::build_state_snapshot(context);
    times.push_back(seconds(start) * 1000);
    if (snapshot["tools"].size() != collection["tools"].size()) std::exit(1);
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "measure") return measure(std::string(argv[2]), fs::path(argv[3]));
  const fs::path base = fs::temp_directory_path() / ("corvane-verify-bench-" + std::to_string(getpid()));
  const Package package = make_package(base);
  const double mib = static_cast<double>(package.bytes) / (1024.0 * 1024.0);

  time_verify(package);  // warm the page cache
  time_sha256sum(package);
  std::vector<double> ours, theirs;
  for (int i = 0; i < 9; ++i) {
    ours.push_back(time_verify(package));
    theirs.push_back(time_sha256sum(package));
  }
  const double verify_s = median(ours), sum_s = median(theirs);
  std::printf("package: %zu files, %.1f MiB\n", package.paths.size(), mib);
  std::printf("verify_payload: %.1f ms (%.0f MiB/s)\n", verify_s * 1000, mib / verify_s);
  std::printf("sha256sum:      %.1f ms (%.0f MiB/s)\n", sum_s * 1000, mib / sum_s);
  std::printf("ratio verify_payload / sha256sum: %.2f (at most 1 is the aim)\n", verify_s / sum_s);
  const double growth = peak_growth_mib(package, "package");
  const double demo_growth = peak_growth_mib(package, "demo");
  std::printf("peak memory added by verifying and copying: this package %.1f MiB, the demo kit %.1f MiB "
              "(difference %.1f MiB; within 6 is the aim)\n",
              growth, demo_growth, growth - demo_growth);

  // A manifest whose four tools each list a package of this size, against the demo kit's.
  const corvane::Json demo = corvane::test::demo_collection();
  corvane::Json large = demo;
  for (int i = 1; i <= 4; ++i) large["tools"][i]["files"] = package.tool["files"];
  const double demo_ms = state_ms(demo), large_ms = state_ms(large);
  std::printf("state request (program's part): demo kit %.3f ms, %zu-file manifest %.3f ms, ratio %.2f "
              "(at most 1.2 is the aim)\n",
              demo_ms, 4 * package.paths.size(), large_ms, large_ms / demo_ms);

  std::error_code ignored;
  fs::remove_all(base, ignored);
  return 0;
}
