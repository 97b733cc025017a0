/*
 * Gives tests temporary folders, files, process ids and environment settings that do not outlast
 * them. TempDir and EnvGuard make their change in the constructor and undo it in the destructor,
 * so a test that stops early still cleans up. Files are written and read as raw bytes, and the
 * folder snapshot uses the same reader. The kit and host places come from macros set by the build,
 * and the other path helpers are derived from them.
 */
#include "support/fixtures.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace corvane::test {

std::map<std::string, std::string> folder_contents(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  if (!fs::exists(folder)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    entries[fs::relative(entry.path(), folder).string()] =
        entry.is_directory() ? "<folder>" : read_file(entry.path());
  return entries;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

std::uint32_t ended_process_id() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test process,
  // which would otherwise run or be written twice.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = fs::temp_directory_path() / ("corvane-test-" + std::to_string(rd()) + std::to_string(rd()));
    // False means the name was already taken, so another one is drawn: the folder is always one
    // that this object made. Other failures throw.
    if (fs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the folder, so the owner's are put back before removal.
  // The error codes keep the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view bytes) {
  // A bare file name has no parent folder to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path demo_kit_dir() { return CORVANE_KIT_DIR; }

fs::path real_host_dir() { return CORVANE_REAL_HOST_NATIVE_DIR; }

fs::path real_host_launcher_dir() { return fs::path(CORVANE_SOURCE_DIR) / "node_modules" / ".bin"; }

fs::path real_host_cli() { return real_host_dir() / "codex"; }

std::map<std::string, std::optional<std::string>> real_host_env(const fs::path& home) {
  return {{"CORVANE_SETUP_HOME", (home / "data").string()},
          {"CODEX_HOME", (home / "codex").string()},
          {"LOCALAPPDATA", std::nullopt},
          {"PATH", real_host_dir().string() + ":/usr/bin:/bin"}};
}

fs::path setup_executable(const fs::path& kit_dir) {
#ifdef _WIN32
  return kit_dir / "corvane-setup.exe";
#else
  return kit_dir / "corvane-setup";
#endif
}

void copy_demo_kit(const fs::path& target) {
  fs::create_directories(target);
  // Overwriting lets the kit be copied onto a target that already holds files of the same names.
  fs::copy(demo_kit_dir(), target, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

EnvGuard::EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
  // The old value is copied before the variable is changed, because setenv and unsetenv may
  // invalidate the pointer that getenv returned.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

EnvGuard::~EnvGuard() {
  // A variable that was not set before is removed again, not left behind as an empty one.
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

}  // namespace corvane::test
