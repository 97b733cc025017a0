#pragma once
// The operating system, as the rest of the program sees it. Two implementations:
// platform/posix/ (Linux, our test platform) and platform/windows/ (the shipped program).
// Nothing outside src/platform includes <windows.h>, <unistd.h> or socket headers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvane::os {

namespace fs = std::filesystem;

#ifdef _WIN32
inline constexpr char PATH_LIST_SEPARATOR = ';';
#else
inline constexpr char PATH_LIST_SEPARATOR = ':';
#endif

// ---- process ----------------------------------------------------------------------------

// Once at program start: on POSIX ignore SIGPIPE (a closed peer gives an error, not an exit) and
// put /dev/null on each standard descriptor the parent closed (so no file the program opens takes
// its number); on Windows start Winsock (a new handle never becomes a standard handle there).
void init_process();

// The program's command-line arguments after the program name, as UTF-8 text. On Windows they
// are read from the process's own wide command line; elsewhere from `argv`.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Writes `text` to standard output and flushes; dropped when there is no standard output.
void write_stdout(std::string_view text);

// Writes `text` to standard error; dropped when there is no standard error.
void write_stderr(std::string_view text);

// Full path of the running executable, or the system error text.
Result<fs::path> running_module_path();

// An environment variable as UTF-8 text (invalid parts replaced); none when unset.
std::optional<std::string> env_text(const char* name);

// An environment variable as a native path; none when unset.
std::optional<fs::path> env_path(const char* name);

// Where per-user application data lives when LOCALAPPDATA is not set: none on Windows; on POSIX
// XDG_DATA_HOME, else HOME/.local/share, else none.
std::optional<fs::path> fallback_local_app_data();

// The program's own process id.
std::uint32_t current_pid();

// Ends the process at once with `status`; other threads are not waited for.
[[noreturn]] void exit_process(int status);

// The download tools an online kit needs: an HTTPS client and an archive reader that can list
// and unpack ZIP files.
enum class SystemTool { curl, tar };

// Where the system's own copy of `tool` is, whether or not a file is there. Windows: curl.exe
// or tar.exe in SystemRoot\System32, and "Windows system folder unavailable" when SystemRoot
// is not set. POSIX: curl or bsdtar (GNU tar cannot read ZIP) in SystemRoot/System32 when
// SystemRoot is set, else in /usr/bin.
Result<fs::path> system_tool_path(SystemTool tool);

// ---- errors -----------------------------------------------------------------------------

// The error code of the last failed system call (errno or GetLastError()).
int last_error();

// The system's description of `code` followed by " (os error {code})".
std::string system_error_text(int code);

// ---- paths ------------------------------------------------------------------------------

// A path as UTF-8 text; parts that are not valid Unicode become U+FFFD.
std::string path_to_text(const fs::path& path);

// The last part of a path (its file or folder name) as UTF-8 text, like path_to_text.
inline std::string name_text(const fs::path& path) { return path_to_text(path.filename()); }

// A path as UTF-8 text; none when it is not valid Unicode.
std::optional<std::string> path_to_strict_text(const fs::path& path);

// A path from UTF-8 text.
fs::path path_from_text(std::string_view text);

// ---- files ------------------------------------------------------------------------------

// The whole file's bytes, or the system error text.
Result<std::string> read_file(const fs::path& path);

// Creates the folder and all missing parents; an existing folder is no error.
Result<void> create_directories(const fs::path& path);

// Whether something exists at `path` whose metadata can be read (links followed).
bool exists(const fs::path& path);

// Whether `path` exists and is not a directory (links followed).
bool is_file(const fs::path& path);

// Whether `path` exists and is a directory (links followed).
bool is_directory(const fs::path& path);

// Last-write time of `path` in the system's units, none when it cannot be read.
std::optional<std::int64_t> last_write_time(const fs::path& path);

// The folder's entries ("." and ".." excluded) as full paths, in the system's listing order.
// A folder that cannot be listed gives none; an error part-way keeps what was listed.
std::vector<fs::path> list_directory(const fs::path& folder);

// ---- time and randomness ----------------------------------------------------------------

// The system clock at its finest resolution, as time since 1970-01-01 00:00:00 UTC.
std::chrono::nanoseconds system_time_since_epoch();

// Fills `out` from the system's preferred random generator; false when it fails.
bool random_bytes(std::span<std::uint8_t> out);

// ---- desktop ----------------------------------------------------------------------------

// Asks the desktop shell to open `address` (the default browser); the result is ignored.
void open_in_browser(const std::string& address);

// A modal error box with an OK button; nothing on platforms without one.
void show_error_box(const std::string& text, const std::string& caption);

}  // namespace corvane::os
