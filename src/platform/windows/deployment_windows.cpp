#include "platform/deployment.h"

#include <windows.h>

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
  DWORD size = 0;
  (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  bool system = false;
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    system = ::IsWellKnownSid(user->User.Sid, WinLocalSystemSid) != FALSE;
  }
  ::CloseHandle(token);
  return system;
}

LSTATUS set_text(HKEY key, const wchar_t* name, const std::wstring& value) {
  return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LSTATUS set_number(HKEY key, const wchar_t* name, DWORD value) {
  return ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

}  // namespace

bool running_as_system_account(const std::filesystem::path& data_dir) {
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
      {L"UninstallString", win::to_wide(entry.uninstall_string)},
      {L"QuietUninstallString", win::to_wide(entry.quiet_uninstall_string)},
  };
  for (const auto& [name, value] : texts)
    if (status == ERROR_SUCCESS) status = set_text(key, name, value);
  if (status == ERROR_SUCCESS) status = set_number(key, L"EstimatedSize", entry.estimated_size_kb);
  if (status == ERROR_SUCCESS) status = set_number(key, L"NoModify", 1);
  if (status == ERROR_SUCCESS) status = set_number(key, L"NoRepair", 1);
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS) return fail(system_error_text(static_cast<int>(status)));
  return {};
}

Result<void> remove_uninstall_entry(const std::string& key) {
  const std::wstring subkey = UNINSTALL_ROOT + win::to_wide(key);
  const LSTATUS status = ::RegDeleteTreeW(HKEY_CURRENT_USER, subkey.c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return fail(system_error_text(static_cast<int>(status)));
  return {};
}

}  // namespace corvane::os
