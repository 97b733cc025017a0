#include "platform/system_info.h"

#include <windows.h>

#include <cstdio>

namespace corvane::os {
namespace {

// RtlGetVersion reports the real version; GetVersionEx reports what the manifest declares.
using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
using WineVersionFunction = const char*(CDECL*)();

bool usable_handle(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

void reopen_on_console(DWORD which, FILE* stream) {
  HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  ::SetStdHandle(which, console);
  // The C runtime's stream as well, for anything written through it.
  FILE* reopened = nullptr;
  (void)::freopen_s(&reopened, "CONOUT$", "w", stream);
}

}  // namespace

std::string operating_system_text() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return "unknown";
  auto get_version = reinterpret_cast<RtlGetVersionFunction>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  if (get_version == nullptr) return "unknown";
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (get_version(&info) != 0) return "unknown";
  std::string text = "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) +
                     "." + std::to_string(info.dwBuildNumber);
  // Wine's ntdll says which Wine it is; support needs to know.
  auto wine_version = reinterpret_cast<WineVersionFunction>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")));
  if (wine_version != nullptr) text += std::string(" (Wine ") + wine_version() + ")";
  return text;
}

void attach_parent_console() {
  const bool output = usable_handle(STD_OUTPUT_HANDLE);
  const bool error = usable_handle(STD_ERROR_HANDLE);
  if (output && error) return;  // both handed over by the parent (a pipe, a file or its console)
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;  // started without a console: stay silent
  if (!output) reopen_on_console(STD_OUTPUT_HANDLE, stdout);
  if (!error) reopen_on_console(STD_ERROR_HANDLE, stderr);
}

}  // namespace corvane::os
