// POSIX stand-ins for the Windows process, file, clock and desktop services.
#include "platform/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/fault_injection.h"
#include "platform/file_reader.h"
#include "util/text.h"

// Supplies process, environment, file, clock and random services on top of POSIX calls, turning
// failures into error text, an empty result or false. Startup matters: init_process settles
// signals and the standard descriptors before the rest relies on them. Whole-file reads go through
// one loop that read_file wraps, and path checks go through stat, so they follow symbolic links.
// The environment array declared here is handed on to the browser process.
extern char** environ;

namespace corvane::os {

// With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of ending the process.
// The loop counts upward because open returns the lowest free number, so /dev/null lands on
// exactly the descriptor found closed. Run this before other files are opened.
void init_process() {
  ::signal(SIGPIPE, SIG_IGN);
  // A standard descriptor the parent closed would be the next file's number, and the lines meant
  // for standard output would land in a log or a lock: each closed one gets /dev/null.
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)::open("/dev/null", O_RDWR);
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Output to a pipe or file is buffered in blocks, so without the flush a reader would see the
  // text late.
  std::fflush(stdout);
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Result<fs::path> running_module_path() {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return fail(system_error_text(errno));
  // readlink writes no terminator and returns the length, so the buffer is cut to that.
  buffer.resize(static_cast<std::size_t>(n));
  return fs::path(buffer);
}

std::optional<std::string> env_text(const char* name) {
  const char* value = ::getenv(name);
  if (!value) return std::nullopt;
  return utf8_replace_invalid(value);
}

// Keeps the raw bytes, unlike env_text, because replacing invalid UTF-8 could name a different
// file.
std::optional<fs::path> env_path(const char* name) {
  const char* value = ::getenv(name);
  if (!value) return std::nullopt;
  return fs::path(value);
}

// An empty variable counts as unset. With only HOME=/home/u the result is /home/u/.local/share.
std::optional<fs::path> fallback_local_app_data() {
  if (auto xdg = env_path("XDG_DATA_HOME"); xdg && !xdg->empty()) return *xdg;
  if (auto home = env_path("HOME"); home && !home->empty()) return *home / ".local/share";
  return std::nullopt;
}

// SystemRoot is honoured here too, so a test can point the program at a folder of its own.
Result<fs::path> system_tool_path(SystemTool tool) {
  const char* name = tool == SystemTool::curl ? "curl" : "bsdtar";
  // With SystemRoot=/tmp/t, curl is looked up as /tmp/t/System32/curl, without an .exe suffix.
  if (auto root = env_path("SystemRoot")) return *root / "System32" / name;
  return fs::path("/usr/bin") / name;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

void exit_process(int status) {
  // _exit skips exit handlers and static destructors, and stdio flushing with them, so buffered
  // output is written here first.
  std::fflush(nullptr);
  ::_exit(status);
}

// Read this right after the failed call, since later calls may overwrite errno.
int last_error() { return errno; }

std::string system_error_text(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::string path_to_text(const fs::path& path) { return utf8_replace_invalid(path.native()); }

// For callers that must get back to the same file from the text: a path that is not valid UTF-8
// gives nothing rather than an altered name.
std::optional<std::string> path_to_strict_text(const fs::path& path) {
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

fs::path path_from_text(std::string_view text) { return fs::path(std::string(text)); }

Result<std::string> read_file(const fs::path& path) {
  std::string bytes;
  if (auto read = read_file_into(path, bytes); !read) return fail(read.error());
  return bytes;
}

// Replaces the old contents of bytes. If a read fails midway, bytes holds the part read so far.
Result<void> read_file_into(const fs::path& path, std::string& bytes) {
  if (auto injected = fault::injected_failure()) return *injected;
  bytes.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error_text(errno));
  struct stat st {};
  // The size is only a hint to save reallocations. Files under /proc report 0 and others may grow
  // meanwhile, so the loop reads until end of file.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int code = errno;
      ::close(fd);
      return fail(system_error_text(code));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

Result<void> create_directories(const fs::path& path) {
  if (auto injected = fault::injected_failure()) return *injected;
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(system_error_text(ec.value()));
  // Success thus means a directory really stands at the path, not some other kind of file.
  if (!os::is_directory(path)) return fail(system_error_text(ENOTDIR));
  return {};
}

// A dangling link, or a path that may not be searched, also counts as absent.
bool exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Anything but a directory qualifies, including devices and pipes.
bool is_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool is_directory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::int64_t> last_write_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Nanoseconds since the Unix epoch: 5 s and 20 ns give 5000000020.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A folder that cannot be opened looks the same as an empty one. Entries come in directory order,
// unsorted.
std::vector<fs::path> list_directory(const fs::path& folder) {
  std::vector<fs::path> entries;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return entries;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;  // end, or an error that ends the listing
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(folder / std::string(name));
  }
  ::closedir(dir);
  return entries;
}

std::chrono::nanoseconds system_time_since_epoch() {
  timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom may deliver fewer bytes than asked, so the next call continues behind those
    // already filled.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void open_in_browser(const std::string& address) {
  // xdg-open without a shell; its output and outcome are not ours to report.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  // The address is a single argument, so characters special to a shell need no quoting.
  char* argv[] = {program.data(), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ) == 0) {
    // Reap it in the background so it leaves no zombie.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  }
  posix_spawn_file_actions_destroy(&actions);
}

// Does nothing here: a message that must reach the user has to be written elsewhere too.
void show_error_box(const std::string&, const std::string&) {}

}  // namespace corvane::os
