#include "platform/file_lock.h"

#include <windows.h>

#include "platform/fault_injection.h"
#include "platform/os.h"
#include "platform/windows/wide.h"

namespace corvane::os {

namespace {

// Whether the file open as `handle` is still in place: not removed by its holder meanwhile.
bool still_in_place(HANDLE handle) {
  FILE_STANDARD_INFO info{};
  if (!::GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info)) return false;
  return !info.DeletePending && info.NumberOfLinks > 0;
}

}  // namespace

Result<void> FileLock::remove_locked_file(const std::filesystem::path& path) {
  if (!::DeleteFileW(win::long_path(path).c_str())) return fail(system_error_text(static_cast<int>(::GetLastError())));
  return {};
}

void FileLock::release() {
  if (handle_ == INVALID) return;
  // Closing the handle releases its locks; unlocking first makes the release immediate rather
  // than whenever the system gets to it.
  HANDLE handle = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED whole{};
  ::UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole);
  ::CloseHandle(handle);
  handle_ = INVALID;
}

Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path) {
  if (auto injected = fault::injected_failure()) return *injected;
  SECURITY_ATTRIBUTES not_inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  HANDLE handle = ::CreateFileW(win::long_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &not_inherited, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(system_error_text(static_cast<int>(::GetLastError())));
  FileLock lock(reinterpret_cast<std::intptr_t>(handle));
  OVERLAPPED whole{};
  if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
    // A file its holder removed while this one waited: the lock on it guards nothing any more.
    return still_in_place(handle) ? std::optional<FileLock>(std::move(lock)) : std::optional<FileLock>();
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::optional<FileLock>();
  return fail(system_error_text(static_cast<int>(error)));
}

}  // namespace corvane::os
