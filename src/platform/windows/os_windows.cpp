// Windows process, file, clock and desktop services.
#include "platform/os.h"

#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "platform/fault_injection.h"
#include "platform/file_reader.h"
#include "platform/windows/wide.h"
#include "platform/windows_rules.h"

namespace corvane::os {

namespace {

// Offset between 1601-01-01 (FILETIME) and 1970-01-01, in units of 100 ns.
constexpr std::int64_t FILETIME_UNIX_OFFSET = 116444736000000000;

std::int64_t filetime_ticks(const FILETIME& time) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  return static_cast<std::int64_t>(value.QuadPart);
}

// Writes all of `text` to one of the standard handles; a program of the windowed subsystem
// usually has none, and then the text is dropped. A console is written in UTF-16, which it shows
// whatever its code page; a file or pipe gets the UTF-8 bytes.
void write_std_handle(DWORD which, std::string_view text) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD console_mode = 0;
  if (::GetConsoleMode(handle, &console_mode)) {
    std::wstring wide = win::to_wide(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 14));
      DWORD written = 0;
      if (!::WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  while (!text.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

struct FileFacts {
  DWORD attributes;
  std::int64_t written;
};

// Attributes and last-write time of `path`, following a link (a reparse point) to its target.
std::optional<FileFacts> file_facts(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(win::long_path(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return FileFacts{data.dwFileAttributes, filetime_ticks(data.ftLastWriteTime)};
  // The attributes above are the link's own; opening it reaches what it points at.
  HANDLE handle = ::CreateFileW(win::long_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // An execution alias cannot be opened, but it is a program all the same.
    auto own = unopenable_reparse_attributes(data.dwFileAttributes, last_error());
    if (!own) return std::nullopt;
    return FileFacts{static_cast<DWORD>(*own), filetime_ticks(data.ftLastWriteTime)};
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = ::GetFileInformationByHandle(handle, &info);
  ::CloseHandle(handle);
  if (!ok) return std::nullopt;
  return FileFacts{info.dwFileAttributes, filetime_ticks(info.ftLastWriteTime)};
}

}  // namespace

// ---- process ----------------------------------------------------------------------------

void init_process() {
  WSADATA data;
  // A failure shows later as the listener's own error.
  ::WSAStartup(MAKEWORD(2, 2), &data);
}

std::vector<std::string> command_line_arguments(int, char**) {
  // The C runtime's argv is in the ANSI code page; the wide command line keeps every character.
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!list) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(win::from_wide(list[i]));
  ::LocalFree(list);
  return arguments;
}

void write_stdout(std::string_view text) { write_std_handle(STD_OUTPUT_HANDLE, text); }

void write_stderr(std::string_view text) { write_std_handle(STD_ERROR_HANDLE, text); }

Result<fs::path> running_module_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return fail(system_error_text(last_error()));
    // A full buffer means the path was cut short.
    if (length < buffer.size()) {
      buffer.resize(length);
      return fs::path(buffer);
    }
    if (buffer.size() >= 32768 * 2) return fail(system_error_text(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

namespace {

// The variable's wide value; none when it is not set.
std::optional<std::wstring> env_wide(const char* name) {
  const std::wstring wide_name = win::to_wide(name);
  std::wstring value;
  DWORD size = 256;
  for (;;) {
    value.resize(size);
    ::SetLastError(ERROR_SUCCESS);
    DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();  // set, but empty
    }
    if (length < size) {
      value.resize(length);
      return value;
    }
    size = length;  // the size needed, terminator included; the value may change meanwhile
  }
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  auto value = env_wide(name);
  if (!value) return std::nullopt;
  return win::from_wide(*value);
}

std::optional<fs::path> env_path(const char* name) {
  auto value = env_wide(name);
  if (!value) return std::nullopt;
  return fs::path(std::move(*value));
}

// Windows always sets LOCALAPPDATA for a user; without it there is no per-user folder to guess.
std::optional<fs::path> fallback_local_app_data() { return std::nullopt; }

Result<fs::path> system_tool_path(SystemTool tool) {
  auto root = env_path("SystemRoot");
  if (!root) return fail("Windows system folder unavailable");
  return *root / L"System32" / (tool == SystemTool::curl ? L"curl.exe" : L"tar.exe");
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

void exit_process(int status) {
  std::fflush(nullptr);
  // Other threads may hold locks that DLL detach code would wait for; ending the process without
  // those notifications cannot hang. Everything written went out through WriteFile already.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));
}

// ---- errors -----------------------------------------------------------------------------

int last_error() { return static_cast<int>(::GetLastError()); }

std::string system_error_text(int code) {
  LPWSTR buffer = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer) {
    std::wstring_view message(buffer, length);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n'))
      message.remove_suffix(1);
    text = win::from_wide(message);
  } else {
    text = "Unknown error";
  }
  if (buffer) ::LocalFree(buffer);
  return text + " (os error " + std::to_string(code) + ")";
}

// ---- paths ------------------------------------------------------------------------------

std::string path_to_text(const fs::path& path) { return win::from_wide(path.native()); }

std::optional<std::string> path_to_strict_text(const fs::path& path) {
  return win::from_wide_strict(path.native());
}

fs::path path_from_text(std::string_view text) { return fs::path(win::to_wide(text)); }

// ---- files ------------------------------------------------------------------------------

Result<std::string> read_file(const fs::path& path) {
  std::string bytes;
  if (auto read = read_file_into(path, bytes); !read) return fail(read.error());
  return bytes;
}

Result<void> read_file_into(const fs::path& path, std::string& bytes) {
  if (auto injected = fault::injected_failure()) return *injected;
  bytes.clear();
  HANDLE handle = ::CreateFileW(win::long_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(system_error_text(last_error()));
  LARGE_INTEGER size;
  if (::GetFileSizeEx(handle, &size) && size.QuadPart > 0 && size.QuadPart < (1LL << 31))
    bytes.reserve(static_cast<std::size_t>(size.QuadPart));
  char buffer[65536];
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(handle, buffer, sizeof buffer, &read, nullptr)) {
      int code = last_error();
      ::CloseHandle(handle);
      return fail(system_error_text(code));
    }
    if (read == 0) break;
    bytes.append(buffer, read);
  }
  ::CloseHandle(handle);
  return {};
}

Result<void> create_directories(const fs::path& path) {
  if (auto injected = fault::injected_failure()) return *injected;
  if (os::is_directory(path)) return {};
  if (::CreateDirectoryW(win::long_path(path).c_str(), nullptr)) return {};
  int code = last_error();
  if (code == ERROR_PATH_NOT_FOUND) {
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
      if (auto made = os::create_directories(parent); !made) return made;
      if (::CreateDirectoryW(win::long_path(path).c_str(), nullptr)) return {};
      code = last_error();
    }
  }
  // Another process may have made it meanwhile; a file of that name is still an error.
  if (code == ERROR_ALREADY_EXISTS && os::is_directory(path)) return {};
  return fail(system_error_text(code));
}

bool exists(const fs::path& path) { return file_facts(path).has_value(); }

bool is_file(const fs::path& path) {
  auto facts = file_facts(path);
  return facts && !(facts->attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_directory(const fs::path& path) {
  auto facts = file_facts(path);
  return facts && (facts->attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::int64_t> last_write_time(const fs::path& path) {
  auto facts = file_facts(path);
  if (!facts) return std::nullopt;
  return facts->written;
}

std::vector<fs::path> list_directory(const fs::path& folder) {
  std::vector<fs::path> entries;
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW(win::long_path(folder / L"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return entries;
  do {
    std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back(folder / std::wstring(name));
  } while (::FindNextFileW(find, &data));  // the end, or an error that ends the listing
  ::FindClose(find);
  return entries;
}

// ---- time and randomness ----------------------------------------------------------------

std::chrono::nanoseconds system_time_since_epoch() {
  FILETIME now;
  ::GetSystemTimePreciseAsFileTime(&now);
  return std::chrono::nanoseconds((filetime_ticks(now) - FILETIME_UNIX_OFFSET) * 100);
}

bool random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, std::numeric_limits<ULONG>::max()));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return false;
    done += chunk;
  }
  return true;
}

// ---- desktop ----------------------------------------------------------------------------

void open_in_browser(const std::string& address) {
  const std::wstring wide = win::to_wide(address);
  ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void show_error_box(const std::string& text, const std::string& caption) {
  const std::wstring wide_text = win::to_wide(text);
  const std::wstring wide_caption = win::to_wide(caption);
  ::MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace corvane::os
