// Payload verification of a package of about 16 MiB in many files, against `sha256sum` of the
// same files in the same run, and the peak memory the verification adds (the package is held
// whole in memory, so it should stay near the package's size).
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

#include "collection/payload.h"
#include "platform/sha256.h"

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

// 480 small files of 4 to 60 KiB and a few large ones, about 16 MiB in all.
Package make_package(const fs::path& base) {
  Package package{base, {{"id", "bench"}, {"payload", "bench"}, {"files", corvane::Json::array()}}, {}, 0};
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
  for (int i = 0; i < 480; ++i) add("plugins/bench/part" + std::to_string(i % 12) + "/file" + std::to_string(i) + ".js", 4096 + random() % (56 * 1024));
  while (package.bytes < 16u * 1024 * 1024) add("bin/blob" + std::to_string(package.paths.size()) + ".bin", 2u * 1024 * 1024);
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
double peak_growth_mib(const Package& package) {
  const fs::path tool_file = package.base / "tool.json";
  std::ofstream(tool_file) << package.tool.dump();
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::string self = fs::read_symlink("/proc/self/exe").string(), mode = "measure", base = package.base.string();
  char* argv[] = {self.data(), mode.data(), base.data(), nullptr};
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

int measure(const fs::path& base) {
  std::ifstream in(base / "tool.json");
  const corvane::Json tool = corvane::Json::parse(in);
  const long before = max_rss_kib();
  auto verified = corvane::verify_payload(base, tool);
  if (!verified) return 1;
  std::printf("%ld", max_rss_kib() - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "measure") return measure(argv[2]);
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
  const double growth = peak_growth_mib(package);
  std::printf("peak memory added by one verification: %.1f MiB (%.2f x the package)\n", growth, growth / mib);

  std::error_code ignored;
  fs::remove_all(base, ignored);
  return 0;
}
