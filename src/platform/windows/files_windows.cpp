// Windows file services: reparse tags read without following, final path names, CREATE_NEW
// files with full sharing, write-through renames and OpenProcess for liveness.
#include "platform/files.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>

#include "platform/fault_injection.h"
#include "platform/os.h"
#include "platform/tree_removal.h"
#include "platform/windows/wide.h"

namespace corvane::os {
namespace {

// Full sharing lets other programs read, write, rename or delete the file while a handle from here
// is open on it.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD STILL_RUNNING_CODE = 259;  // STILL_ACTIVE

// Reads the thread's last error code, so it has to run before another system call can overwrite
// it. Where a handle must be closed first, the functions here save the code themselves.
std::unexpected<std::string> last_failure() { return fail(system_error_text(last_error())); }

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// A handle on `path` itself (links not followed), for reading its metadata only.
HANDLE open_metadata(const fs::path& path, bool follow_links) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // folders too
  if (!follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Asking for FILE_READ_ATTRIBUTES alone opens even a file that another program holds without
  // sharing. The caller owns the handle and must close it.
  return ::CreateFileW(win::long_path(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr);
}

// `disposition` decides what happens to an existing file: CREATE_NEW refuses it, CREATE_ALWAYS
// empties it, OPEN_EXISTING requires it and keeps its contents. The injected failure comes first,
// so a simulated error leaves the disk untouched.
Result<WritableFile> open_for_writing(const fs::path& path, DWORD disposition) {
  if (auto injected = fault::injected_failure()) return *injected;
  HANDLE handle = ::CreateFileW(win::long_path(path).c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_failure();
  return WritableFile(reinterpret_cast<std::intptr_t>(handle));
}

}  // namespace

Result<FileAttributes> own_attributes(const fs::path& path) {
  if (auto injected = fault::injected_failure()) return *injected;
  HANDLE handle = open_metadata(path, false);
  if (handle == INVALID_HANDLE_VALUE) return last_failure();
  FILE_ATTRIBUTE_TAG_INFO info {};
  const bool ok = ::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info);
  // Saved before CloseHandle, which may set an error code of its own.
  const int code = last_error();
  ::CloseHandle(handle);
  if (!ok) return fail(system_error_text(code));
  FileAttributes attributes;
  // Only tags that stand for another name, such as symbolic links and junctions, count as links. A
  // reparse point with another tag is reported by its directory bit, or keeps the default kind.
  // This is narrower than list_entries, which treats any reparse point as a link.
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(info.ReparseTag))
    attributes.kind = FileKind::link;
  else if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    attributes.kind = FileKind::directory;
  return attributes;
}

Result<fs::path> canonical_path(const fs::path& path) {
  if (auto injected = fault::injected_failure()) return *injected;
  HANDLE handle = open_metadata(path, true);
  if (handle == INVALID_HANDLE_VALUE) return last_failure();
  // Room for the longest path Windows has, so one call does: Wine answers a short buffer with
  // ERROR_MORE_DATA instead of the size needed.
  std::wstring buffer(32768, L'\0');
  for (;;) {
    DWORD length = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                               FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      const int code = last_error();
      ::CloseHandle(handle);
      return fail(system_error_text(code));
    }
    // On success the length leaves out the terminator, so it is smaller than the buffer. A length
    // equal to or above the buffer size means nothing usable was written, and the loop asks again.
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(length);  // the size needed, terminator included
  }
  ::CloseHandle(handle);
  return fs::path(std::move(buffer));
}

// Makes one level only: a missing parent or an existing folder is an error, where
// create_directories accepts both.
Result<void> create_new_directory(const fs::path& path) {
  if (auto injected = fault::injected_failure()) return *injected;
  if (!::CreateDirectoryW(win::long_path(path).c_str(), nullptr)) return last_failure();
  return {};
}

// Empty input succeeds without a system call. After a failure part of the bytes may already be in
// the file.
Result<void> WritableFile::write_all(std::string_view bytes) {
  if (auto injected = fault::injected_failure()) return *injected;
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so a larger size would be cut by the cast. With the 1 GiB
    // cap, 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle_of(handle_), bytes.data(), chunk, &written, nullptr)) return last_failure();
    // Advances by what was really written, so a short write continues from the right byte.
    bytes.remove_prefix(written);
  }
  return {};
}

Result<void> WritableFile::flush_to_disk() {
  if (auto injected = fault::injected_failure()) return *injected;
  // FlushFileBuffers needs a handle with write access, which open_for_writing asks for.
  if (!::FlushFileBuffers(handle_of(handle_))) return last_failure();
  return {};
}

Result<void> WritableFile::close() {
  if (handle_ == INVALID) return {};
  HANDLE handle = handle_of(handle_);
  // Cleared before the close, so a second call returns at once and cannot close an unrelated
  // handle that has since received the same value.
  handle_ = INVALID;
  if (!::CloseHandle(handle)) return last_failure();
  // The handle is gone either way; an injected failure stands for a close that reported one.
  if (auto injected = fault::injected_failure()) return *injected;
  return {};
}

// The existence check and the creation are one system call, so of several callers racing for a
// name only one succeeds.
Result<WritableFile> create_new_file(const fs::path& path) { return open_for_writing(path, CREATE_NEW); }

// The unnamed flag has no effect here.
Result<WritableFile> create_or_truncate_file(const fs::path& path, bool) {
  return open_for_writing(path, CREATE_ALWAYS);
}

// Write-through makes the call wait until the move is on disk. Without MOVEFILE_COPY_ALLOWED a
// file cannot move to another volume; the call fails instead of falling back to a copy.
Result<void> replace_file_durably(const fs::path& from, const fs::path& to) {
  if (auto injected = fault::injected_failure()) return *injected;
  if (!::MoveFileExW(win::long_path(from).c_str(), win::long_path(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_failure();
  return {};
}

// Reopens each regular file because a flush needs a writable handle; OPEN_EXISTING leaves the
// contents alone. The first file that cannot be opened, flushed or closed ends the walk.
Result<void> flush_folder_tree(const fs::path& folder) {
  std::error_code error;
  // If the folder cannot be opened, `error` is set, the loop is skipped and the failure is
  // reported after it.
  fs::recursive_directory_iterator walk(win::long_path(folder), error), end;
  for (; !error && walk != end; walk.increment(error)) {
    if (!walk->is_regular_file(error) || error) continue;
    auto file = open_for_writing(walk->path(), OPEN_EXISTING);
    if (!file) return fail(file.error());
    if (auto flushed = file->flush_to_disk(); !flushed) return flushed;
    if (auto closed = file->close(); !closed) return closed;
  }
  if (error) return fail(system_error_text(error.value()));
  return {};
}

// With no flags, an existing `to` is an error and the call may return before the rename is on
// disk.
Result<void> rename_path(const fs::path& from, const fs::path& to) {
  if (auto injected = fault::injected_failure()) return *injected;
  if (!::MoveFileExW(win::long_path(from).c_str(), win::long_path(to).c_str(), 0)) return last_failure();
  return {};
}

Result<void> place_new_file(const fs::path& from, const fs::path& to) {
  if (auto injected = fault::injected_failure()) return *injected;
  // Without MOVEFILE_REPLACE_EXISTING the move fails with ERROR_ALREADY_EXISTS when `to` exists.
  if (!::MoveFileExW(win::long_path(from).c_str(), win::long_path(to).c_str(), MOVEFILE_WRITE_THROUGH)) return last_failure();
  return {};
}

// Leaves attributes alone, so a read-only file is refused here, while remove_entry clears the
// attribute first.
Result<void> remove_file(const fs::path& path) {
  if (auto injected = fault::injected_failure()) return *injected;
  if (!::DeleteFileW(win::long_path(path).c_str())) return last_failure();
  return {};
}

// The first value of ProcessQueryFailure tells the stages apart: false when the process could not
// be opened, true when its exit code could not be read. A refused open is thus an error, not an
// answer of "not running".
std::expected<bool, ProcessQueryFailure> process_running(std::uint32_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_INVALID_PARAMETER) return false;  // no process has this id
    return std::unexpected(ProcessQueryFailure{false, static_cast<int>(code)});
  }
  DWORD exit_code = 0;
  // Opening alone does not prove that the process runs: an ended process stays openable while
  // someone holds a handle on it.
  const bool read = ::GetExitCodeProcess(process, &exit_code);
  const DWORD code = ::GetLastError();
  ::CloseHandle(process);
  if (!read) return std::unexpected(ProcessQueryFailure{true, static_cast<int>(code)});
  return exit_code == STILL_RUNNING_CODE;
}

namespace {

// When the process was created, in FILETIME steps (100 nanoseconds since 1601-01-01 UTC).
std::optional<std::uint64_t> creation_filetime(std::uint32_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) return std::nullopt;
  FILETIME created {}, exited {}, kernel {}, user {};
  const bool read = ::GetProcessTimes(process, &created, &exited, &kernel, &user);
  ::CloseHandle(process);
  if (!read) return std::nullopt;
  // Joins the two 32-bit halves; a high part of 1 and a low part of 5 give 4294967301. The cast
  // comes before the shift, which would be undefined on a 32-bit value.
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

std::optional<std::int64_t> process_start_time(std::uint32_t pid) {
  const auto steps = creation_filetime(pid);
  constexpr std::uint64_t STEPS_TO_1970 = 116444736000000000ull;
  // An earlier time would wrap around in the unsigned subtraction below.
  if (!steps || *steps < STEPS_TO_1970) return std::nullopt;
  // Ten million steps make a second and the fraction is dropped: 15000000 steps past 1970 give 1.
  return static_cast<std::int64_t>((*steps - STEPS_TO_1970) / 10000000ull);
}

// Keeps the full 100-nanosecond count, so two processes given the same id within one second can
// still be told apart, which process_start_time cannot do.
std::optional<std::string> process_creation_mark(std::uint32_t pid) {
  const auto steps = creation_filetime(pid);
  if (!steps) return std::nullopt;
  return std::to_string(*steps);
}

}  // namespace corvane::os

// ---- the steps of remove_tree ------------------------------------------------------------------

namespace corvane::os::tree {
namespace {

// Clears the read-only attribute the system refuses to delete through; `attributes` as listed.
Result<void> clear_read_only(const std::wstring& name, DWORD attributes) {
  if (!(attributes & FILE_ATTRIBUTE_READONLY)) return {};
  // FILE_ATTRIBUTE_NORMAL counts only when it stands alone, so it matters when read-only was the
  // sole attribute: 0x1 becomes 0x80. With others present it is ignored, and those are kept.
  if (!::SetFileAttributesW(name.c_str(), (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL))
    return fail(system_error_text(last_error()));
  return {};
}

// Gives INVALID_FILE_ATTRIBUTES on failure; callers must test for it before looking at single
// bits, since it has all of them set.
DWORD listed_attributes(const fs::path& path) {
  return ::GetFileAttributesW(win::long_path(path).c_str());
}

}  // namespace

// Lists one level, without descending. An error midway discards the entries gathered so far, so a
// caller never takes a partial listing for a whole one.
Result<std::vector<Entry>> list_entries(const fs::path& folder) {
  // Names in the long form, so that a path past MAX_PATH is listed and removed like any other.
  const std::wstring pattern = win::long_path(folder / L"*");
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return fail(system_error_text(last_error()));
  std::vector<Entry> entries;
  for (;;) {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") {
      Entry entry;
      entry.path = folder / std::wstring(name);
      // A reparse point of any tag is never entered: junctions and mount points lead outside the
      // tree as surely as symbolic links.
      if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        entry.kind = Entry::Kind::link;
        // Tells remove_entry which call to use, since a link to a folder needs RemoveDirectoryW.
        entry.folder_link = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        entry.kind = Entry::Kind::folder;
      } else {
        // A high part of 1 and a low part of 0 make 4294967296 bytes.
        entry.bytes = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      }
      entries.push_back(std::move(entry));
    }
    if (!::FindNextFileW(find, &data)) {
      // FindNextFileW returns false both at the end and on an error; only the code tells them
      // apart, and it must be read before FindClose.
      const int code = last_error();
      ::FindClose(find);
      if (code != ERROR_NO_MORE_FILES) return fail(system_error_text(code));
      return entries;
    }
  }
}

Result<void> remove_entry(const Entry& entry) {
  const std::wstring name = win::long_path(entry.path);
  // Read again at removal, because an Entry does not carry the attributes from the listing.
  const DWORD attributes = listed_attributes(entry.path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(system_error_text(last_error()));
  if (auto cleared = clear_read_only(name, attributes); !cleared) return cleared;
  // A directory reparse point goes with RemoveDirectoryW, which removes the link and never what
  // it points at; any other entry with DeleteFileW, which does not follow a symbolic link either.
  const bool removed = entry.folder_link ? ::RemoveDirectoryW(name.c_str()) : ::DeleteFileW(name.c_str());
  if (!removed) return fail(system_error_text(last_error()));
  return {};
}

// RemoveDirectoryW refuses a folder that still has entries, so the contents must be removed first.
Result<void> remove_empty_folder(const fs::path& folder) {
  const std::wstring name = win::long_path(folder);
  const DWORD attributes = listed_attributes(folder);
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(system_error_text(last_error()));
  if (auto cleared = clear_read_only(name, attributes); !cleared) return cleared;
  if (!::RemoveDirectoryW(name.c_str())) return fail(system_error_text(last_error()));
  return {};
}

}  // namespace corvane::os::tree
