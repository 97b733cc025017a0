// A package the size real tools have (about 4,000 files and 25 MB, like a node server with its
// dependencies) against the demo kit, in the same run:
//  - payload verification against `sha256sum` of the same files (at most 1 is the aim);
//  - making the managed copy (written, checked and flushed to disk) against `cp -r` of the same
//    folder followed by `sha256sum` of the copied files (within 1.5 is the aim);
//  - the peak memory of a whole install (the job against the stand-in host, the manifest loaded
//    and verified as the program loads it) of the demo kit and of the demo kit with one tool grown
//    by 15,000 files;
//  - the peak memory of the program itself, `corvane-setup --install all` and `--status` against
//    the stand-in host, for the demo kit and for that grown kit (its executable is the demo
//    kit's with the grown manifest's digest in place of the demo's: the same length, found once
//    in the file), within 6 MB of each other being the aim;
//  - the peak memory that verifying and copying a package into the data directory adds, for
//    that package and for the demo kit's packages (files are held one at a time, so the two
//    should stay within a few MB of each other);
//  - the program's own share of a state request (the snapshot with no host to ask) with a
//    manifest of four such tools against the demo kit's manifest (at most 1.2 is the aim).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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

#include "collection/listed_files.h"
#include "collection/manifest.h"
#include "collection/package_copy.h"
#include "collection/payload.h"
#include "install/install_job.h"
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

// Runs `script` with sh and its arguments; exits the benchmark when it fails.
void run_shell(const std::string& script, std::vector<std::string> arguments) {
  std::vector<std::string> words = {"sh", "-c", script, "sh"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), environ) != 0) std::exit(1);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", script.c_str());
    std::exit(1);
  }
}

// The managed copy of an already verified package into a fresh data folder, flush included.
double time_copy(const Package& package, const corvane::VerifiedFiles& verified) {
  const fs::path data = package.base / "copy-data";
  const auto start = Clock::now();
  auto copied = corvane::ensure_package_copy(data, package.tool, "bench", verified);
  const double took = seconds(start);
  if (!copied) {
    std::fprintf(stderr, "copy failed: %s\n", copied.error().c_str());
    std::exit(1);
  }
  fs::remove_all(data);
  return took;
}

// The plain way: copy the folder, then hash every copied file.
double time_cp_and_sum(const Package& package) {
  const fs::path target = package.base / "cp-copy";
  const auto start = Clock::now();
  run_shell("cp -r \"$1\" \"$2\" && cd \"$2\" && find . -type f -print0 | xargs -0 sha256sum > /dev/null",
            {(package.base / "bench").string(), target.string()});
  const double took = seconds(start);
  fs::remove_all(target);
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

// The peak resident memory one verification adds (or, for "install-*", a whole install's peak),
// measured in a fresh process (this program started again with "measure"), so memory the
// allocator kept from earlier runs does not hide it.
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

// A whole install of every tool of the kit in folder `kit` (its manifest loaded and checked as
// the program loads it) against a fresh stand-in host and data folder; prints the process's peak
// resident size in KiB.
int measure_install(const fs::path& kit) {
  corvane::test::StandInHost host;
  corvane::test::TempDir data;
  auto collection = corvane::load_collection(kit, corvane::sha256_hex(corvane::test::read_file(kit / "collection.json")));
  if (!collection) {
    std::fprintf(stderr, "%s\n", collection.error().c_str());
    return 1;
  }
  std::vector<std::string> ids;
  for (const corvane::Json& tool : (*collection)["tools"]) ids.push_back(tool["id"]);
  // The manifest is held once, by the context, as the program holds it.
  auto context = std::make_shared<corvane::SetupContext>(kit, data.path(), corvane::test::StandInHost::program(),
                                                         std::move(*collection));
  auto claim = corvane::BusyClaim::try_claim(context->busy);
  corvane::run_install_job(context, ids, std::move(*claim));
  for (const corvane::Json& event : corvane::copy_job_record(*context)["events"])
    if (event["status"] == "failed") {
      std::fprintf(stderr, "%s failed: %s\n", event["id"].get<std::string>().c_str(),
                   event["message"].get<std::string>().c_str());
      return 1;
    }
  std::printf("%ld", max_rss_kib());
  return 0;
}

// The demo kit (the built one, with its executable) copied to `kit` with its first served tool
// grown by 15,000 small files, like a node server's dependencies; its manifest lists them and its
// executable carries the grown manifest's digest.
void make_large_kit(const fs::path& kit) {
  fs::copy(corvane::test::demo_kit_dir(), kit, fs::copy_options::recursive);
  const std::string demo_bytes = corvane::test::read_file(kit / "collection.json");
  corvane::Json collection = corvane::Json::parse(demo_bytes);
  corvane::Json& tool = collection["tools"][1];
  const std::string id = tool["id"];
  std::mt19937 random(11);
  for (int i = 0; i < 15000; ++i) {
    const std::string relative = "plugins/" + id + "/server/node_modules/pkg" + std::to_string(i % 400) + "/lib/f" +
                                 std::to_string(i) + ".js";
    std::string bytes(64 + random() % 1024, 'x');
    for (char& c : bytes) c = static_cast<char>('a' + random() % 26);
    const fs::path path = kit / id / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    tool["files"].push_back({{"path", relative}, {"sha256", corvane::sha256_hex(bytes)}});
  }
  const std::string bytes = collection.dump(2) + "\n";
  std::ofstream(kit / "collection.json", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  std::string program = corvane::test::read_file(kit / "corvane-setup");
  const std::string demo_digest = corvane::sha256_hex(demo_bytes);
  const auto at = program.find(demo_digest);
  if (at == std::string::npos || program.find(demo_digest, at + 1) != std::string::npos) {
    std::fprintf(stderr, "the demo kit's digest is not in its executable once\n");
    std::exit(1);
  }
  program.replace(at, demo_digest.size(), corvane::sha256_hex(bytes));
  fs::remove(kit / "corvane-setup");
  std::ofstream(kit / "corvane-setup", std::ios::binary).write(program.data(), static_cast<std::streamsize>(program.size()));
  fs::permissions(kit / "corvane-setup", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Runs the kit's executable with `arguments` against a fresh stand-in host and data folder, from a
// child forked by this (small, freshly started) process, and prints the child's peak resident
// size in KiB as the system counted it (wait4).
int measure_program(const fs::path& kit, const std::string& argument) {
  corvane::test::TempDir home;
  const fs::path host_dir = home / "host";
  fs::create_directories(host_dir);
  fs::create_symlink(corvane::test::StandInHost::program(), host_dir / "codex");
  std::vector<std::string> environment = {"CORVANE_SETUP_HOME=" + (home / "data").string(),
                                          "CORVANE_STAND_IN_STATE=" + (home / "host-state.json").string(),
                                          "PATH=" + host_dir.string() + ":/usr/bin:/bin", "HOME=" + home.path().string()};
  std::string program = (kit / "corvane-setup").string();
  std::vector<std::string> words = {program, argument};
  if (argument == "--install") words.push_back("all");
  std::vector<char*> argv, envp;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 1;
  // --status answers 2 while tools are not installed.
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && !(argument == "--status" && WEXITSTATUS(status) == 2))) {
    std::fprintf(stderr, "%s %s ended with %d\n", program.c_str(), argument.c_str(), status);
    return 1;
  }
  std::printf("%ld", usage.ru_maxrss);
  return 0;
}

int measure(const std::string& which, const fs::path& base) {
  if (which == "install-demo") return measure_install(corvane::test::demo_kit_dir());
  if (which == "install-large") return measure_install(base / "large-kit");
  for (const char* argument : {"--install", "--status"}) {
    if (which == std::string("program-demo") + argument) return measure_program(corvane::test::demo_kit_dir(), argument);
    if (which == std::string("program-large") + argument) return measure_program(base / "large-kit", argument);
  }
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

  const auto verified = corvane::verify_payload(package.base, package.tool);
  std::vector<double> copies, plain_copies;
  for (int i = 0; i < 5; ++i) {
    copies.push_back(time_copy(package, *verified));
    plain_copies.push_back(time_cp_and_sum(package));
  }
  const double copy_s = median(copies), plain_s = median(plain_copies);
  std::printf("ensure_package_copy:      %.1f ms\n", copy_s * 1000);
  std::printf("cp -r, then sha256sum:    %.1f ms\n", plain_s * 1000);
  std::printf("ratio copy / (cp -r + sha256sum): %.2f (within 1.5 is the aim)\n", copy_s / plain_s);
  const double growth = peak_growth_mib(package, "package");
  const double demo_growth = peak_growth_mib(package, "demo");
  std::printf("peak memory added by verifying and copying: this package %.1f MiB, the demo kit %.1f MiB "
              "(difference %.1f MiB; within 6 is the aim)\n",
              growth, demo_growth, growth - demo_growth);

  make_large_kit(base / "large-kit");
  const double install_demo = peak_growth_mib(package, "install-demo");
  const double install_large = peak_growth_mib(package, "install-large");
  std::printf("peak memory of a whole install (in this process): the demo kit %.1f MiB, with 15,000 more files %.1f MiB "
              "(difference %.1f MiB)\n",
              install_demo, install_large, install_large - install_demo);
  for (const char* argument : {"--install", "--status"}) {
    const double demo_peak = peak_growth_mib(package, std::string("program-demo") + argument);
    const double large_peak = peak_growth_mib(package, std::string("program-large") + argument);
    std::printf("peak memory of corvane-setup %s%s: the demo kit %.1f MiB, with 15,000 more files %.1f MiB "
                "(difference %.1f MiB; within 6 is the aim)\n",
                argument, std::string(argument) == "--install" ? " all" : "", demo_peak, large_peak,
                large_peak - demo_peak);
  }

  // A manifest whose four tools each list a package of this size, held as the program holds it,
  // against the demo kit's.
  const corvane::Json demo = corvane::test::demo_collection();
  corvane::Json large = demo;
  for (int i = 1; i <= 4; ++i) {
    corvane::CompactFilesBuilder compact;
    for (const corvane::Json& file : package.tool["files"]) compact.add(file);
    large["tools"][i]["files"] = compact.finish();
  }
  const double demo_ms = state_ms(demo), large_ms = state_ms(large);
  std::printf("state request (program's part): demo kit %.3f ms, %zu-file manifest %.3f ms, ratio %.2f "
              "(at most 1.2 is the aim)\n",
              demo_ms, 4 * package.paths.size(), large_ms, large_ms / demo_ms);

  std::error_code ignored;
  fs::remove_all(base, ignored);
  return 0;
}
