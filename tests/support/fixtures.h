#pragma once
// Shared test fixtures: temporary folders, files, and the built program's places.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

namespace fs = std::filesystem;

// A fresh folder below the system's temporary folder, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rest) const { return path_ / rest; }

 private:
  fs::path path_;
};

// Writes `bytes` to `path`, creating parent folders.
void write_file(const fs::path& path, std::string_view bytes);

// The whole file, or an empty text when it cannot be read.
std::string read_file(const fs::path& path);

// Every entry below `folder` with its bytes (folders as "<folder>"), keyed by relative path; empty
// when the folder does not exist. Two snapshots compare equal when nothing changed.
std::map<std::string, std::string> folder_contents(const fs::path& folder);

// The names of the folder's entries, sorted.
std::vector<std::string> names_in(const fs::path& folder);

// The id of a child process that has ended and was reaped: it names no process any more.
std::uint32_t ended_process_id();

// Copies the built demo kit (executable, manifest and packages) into `target`.
void copy_demo_kit(const fs::path& target);

fs::path demo_kit_dir();
// The folder holding the host's real command-line program, installed from npm: its native program
// (as the desktop host ships it) when npm brought one for this platform, else the npm launcher.
fs::path real_host_dir();
// The folder holding the npm launcher of that program (a Node script that starts the native
// program as its child): for the tests that must show a host command's whole process tree ends.
fs::path real_host_launcher_dir();
// The host's real command-line program in that folder.
fs::path real_host_cli();
// The environment of a setup run against the host's real CLI with everything below `home`: its
// data directory `home`/data, the host's home `home`/codex, no LOCALAPPDATA, and a PATH that finds
// the host first.
std::map<std::string, std::optional<std::string>> real_host_env(const fs::path& home);
fs::path setup_executable(const fs::path& kit_dir = demo_kit_dir());

// Sets (or with none, unsets) an environment variable for the rest of the test, restoring it
// when the guard goes.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace corvane::test
