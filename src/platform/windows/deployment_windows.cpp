/*
 * Keeps a program's uninstall entry in the current user's registry, tells whether the process
 * works for the system account, and starts a hidden command interpreter that deletes files and
 * folders after this process has let go of them. The registry functions append the caller's key to
 * one shared prefix, so an entry is written, read and removed under the same key. Writing,
 * removing and launching report a failure as text, while a failed read just gives no value. No
 * state is kept between calls.
 */
#include "platform/deployment.h"

#include <windows.h>

#include <cwchar>
#include <optional>
#include <vector>

#include "platform/os.h"
#include "platform/windows/wide.h"
#include "platform/windows_rules.h"

namespace corvane::os {
namespace {

const wchar_t* const UNINSTALL_ROOT = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

bool token_is_local_system() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // The first query has no buffer and serves only to learn the size, since the SID that follows
  // TOKEN_USER varies in length. A size still 0 skips the second query, and the answer stays
  // false.
  DWORD size = 0;
  (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  bool system = false;
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    // The SID pointer leads into buffer, which must therefore stay alive and unchanged until the
    // check is done.
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    system = ::IsWellKnownSid(user->User.Sid, WinLocalSystemSid) != FALSE;
  }
  ::CloseHandle(token);
  return system;
}

LSTATUS set_text(HKEY key, const wchar_t* name, const std::wstring& value) {
  // The registry counts a string in bytes with its terminating null: "1.0" is stored as (3 + 1) *
  // 2 = 8 bytes.
  return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LSTATUS set_number(HKEY key, const wchar_t* name, DWORD value) {
  return ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

}  // namespace

bool running_as_system_account(const std::filesystem::path& data_dir) {
  // Either sign is enough; the folder is looked at only when the token is not the system account's
  // or could not be read.
  return token_is_local_system() || in_system_profile(path_to_text(data_dir));
}

Result<void> write_uninstall_entry(const UninstallEntry& entry) {
  const std::wstring subkey = UNINSTALL_ROOT + win::to_wide(entry.key);
  HKEY key = nullptr;
  LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return fail(system_error_text(static_cast<int>(status)));
  const std::pair<const wchar_t*, std::wstring> texts[] = {
      {L"DisplayName", win::to_wide(entry.display_name)},
      {L"DisplayVersion", win::to_wide(entry.display_version)},
      {L"Publisher", win::to_wide(entry.publisher)},
      {L"InstallLocation", entry.install_location.wstring()},
      {L"DisplayIcon", entry.display_icon.wstring()},
      {L"InstallDate", win::to_wide(entry.install_date)},
      {L"UninstallString", win::to_wide(entry.uninstall_string)},
      {L"QuietUninstallString", win::to_wide(entry.quiet_uninstall_string)},
  };
  // The first failure stays in status and skips every later write, so control still reaches the
  // single close of the key and the error returned is the first one.
  for (const auto& [name, value] : texts)
    if (status == ERROR_SUCCESS) status = set_text(key, name, value);
  if (status == ERROR_SUCCESS) status = set_number(key, L"EstimatedSize", entry.estimated_size_kb);
  if (status == ERROR_SUCCESS) status = set_number(key, L"NoModify", 1);
  if (status == ERROR_SUCCESS) status = set_number(key, L"NoRepair", 1);
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS) return fail(system_error_text(static_cast<int>(status)));
  return {};
}

std::optional<std::string> read_uninstall_value(const std::string& key, const std::string& name) {
  const std::wstring subkey = UNINSTALL_ROOT + win::to_wide(key);
  const std::wstring value_name = win::to_wide(name);
  DWORD bytes = 0;
  // Without a buffer this gives only the size in bytes, terminator included. A missing value or a
  // number ends here.
  if (::RegGetValueW(HKEY_CURRENT_USER, subkey.c_str(), value_name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // One character more than reported, so the text is terminated in any case. For "1.0" the 8 bytes
  // give 5 characters, and the resize below cuts them back to 3.
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (::RegGetValueW(HKEY_CURRENT_USER, subkey.c_str(), value_name.c_str(), RRF_RT_REG_SZ, nullptr, text.data(),
                     &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  text.resize(wcsnlen(text.c_str(), text.size()));
  return win::from_wide(text);
}

Result<void> remove_after_exit(const std::vector<std::filesystem::path>& trees,
                               const std::vector<std::filesystem::path>& if_empty) {
  // The interpreter reads these as more than a name even inside quotes.
  auto plain = [](const std::wstring& path) { return path.find_first_of(L"\"%^!&|<>") == std::wstring::npos; };
  // Each piece ends in "& ", so steps, last and pauses can be joined in any number, even none; the
  // closing "cd ." is the command that the final "&" needs.
  std::wstring steps;
  for (const auto& tree : trees) {
    const std::wstring path = std::filesystem::path(tree).make_preferred().wstring();
    if (!plain(path)) return fail("The path cannot be handed to the command interpreter: " + path_to_text(tree));
    // A tree may be a folder or a single file, so both rd and del are tried. What is still in use
    // makes them fail silently, and a later round tries again.
    steps += L"(if exist \"" + path + L"\" rd /s /q \"" + path + L"\" 2>nul) & (if exist \"" + path + L"\" del /f /q \"" + path + L"\" 2>nul) & ";
  }
  // While a tree is still there, a pause of about a second (ping's wait between its two echoes;
  // the interpreter has no sleep that works without console input); once all are gone the
  // remaining rounds pass at once.
  std::wstring pauses;
  // These are the same paths that passed the check in the first loop, so they are not checked
  // again.
  for (const auto& tree : trees) {
    const std::wstring path = std::filesystem::path(tree).make_preferred().wstring();
    pauses += L"(if exist \"" + path + L"\" ping -n 2 127.0.0.1 >nul) & ";
  }
  std::wstring last;
  // Folders are tried in the caller's order: a parent listed before its child is still occupied in
  // one round and can go in the next.
  for (const auto& folder : if_empty) {
    const std::wstring path = std::filesystem::path(folder).make_preferred().wstring();
    if (!plain(path)) return fail("The path cannot be handed to the command interpreter: " + path_to_text(folder));
    last += L"(rd \"" + path + L"\" 2>nul) & ";
  }
  wchar_t system_folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system_folder, MAX_PATH);
  // On success the length leaves out the terminator; MAX_PATH or more would be the size needed
  // instead. The full path keeps the search path from deciding which cmd.exe runs.
  if (length == 0 || length >= MAX_PATH) return fail(system_error_text(static_cast<int>(::GetLastError())));
  const std::wstring interpreter = std::wstring(system_folder, length) + L"\\cmd.exe";
  // Up to 60 rounds of deleting what is left and the folders that are empty by then ("rd" without
  // "/s" leaves a folder that still holds anything).
  std::wstring line =
      L"\"" + interpreter + L"\" /d /q /c \"for /l %n in (1,1,60) do @(" + steps + last + pauses + L"cd .)\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  // Breaking away lets the helper outlive a job that ends its processes. No handles are inherited,
  // so the helper does not itself hold open what this process had open. CreateProcessW may write
  // to the command line, hence the mutable line.data().
  BOOL started = ::CreateProcessW(interpreter.c_str(), line.data(), nullptr, nullptr, FALSE,
                                  flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &process);
  // A job that forbids breaking away refuses that flag: the helper then lives as long as the job.
  if (!started) started = ::CreateProcessW(interpreter.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                                           nullptr, &startup, &process);
  if (!started) return fail(system_error_text(static_cast<int>(::GetLastError())));
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  // Success means only that the helper was started; the deleting happens later, and its result is
  // not reported to the caller.
  return {};
}

Result<void> remove_uninstall_entry(const std::string& key) {
  const std::wstring subkey = UNINSTALL_ROOT + win::to_wide(key);
  const LSTATUS status = ::RegDeleteTreeW(HKEY_CURRENT_USER, subkey.c_str());
  // An entry that is already gone counts as removed, so the call can be repeated.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return fail(system_error_text(static_cast<int>(status)));
  return {};
}

}  // namespace corvane::os
