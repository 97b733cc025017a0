#pragma once
// File services for the package copies, the records and the install lock: attributes read
// without following a link, canonical paths, new folders and files, durable and plain renames,
// and whether a process still runs. POSIX and Windows implementations in posix/files_posix.cpp
// and windows/files_windows.cpp.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace corvane::os {

namespace fs = std::filesystem;

enum class FileKind {
  file,       // anything else: a plain file, a device, a reparse point that is not a link
  directory,
  link,       // a symbolic link, or on Windows a reparse point whose tag marks a name surrogate
};

struct FileAttributes {
  FileKind kind = FileKind::file;
  bool executable = false;  // POSIX: any execute bit is set; always false on Windows
};

// The attributes of `path` itself: a link at its last component is not followed. Failure: the
// system error text.
Result<FileAttributes> own_attributes(const fs::path& path);

// The full path with every link resolved, or the system error text. The same folder always
// gives the same text, so two results can be compared component by component. On Windows it is
// the "\\?\C:\..." form GetFinalPathNameByHandleW gives (on-disk case, usable past MAX_PATH):
// compare it with another canonical path only, never with a path as typed.
Result<fs::path> canonical_path(const fs::path& path);

// Whether `inner` begins, component by component, with all components of `outer`: "/a/b/c" and
// "/a/b" itself lie inside "/a/b", "/a/bc" does not. Meant for two canonical paths.
inline bool path_begins_with(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// Makes one new folder; its parent must exist and nothing may exist at `path` yet.
Result<void> create_new_directory(const fs::path& path);

// A file this program opened for writing; closed when the object goes.
class WritableFile {
 public:
  WritableFile() = default;
  explicit WritableFile(std::intptr_t handle) : handle_(handle) {}
  WritableFile(WritableFile&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID; }
  WritableFile& operator=(WritableFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      other.handle_ = INVALID;
    }
    return *this;
  }
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  ~WritableFile() { close(); }

  // Writes all of `bytes`; a write the system interrupted is repeated. Failure: the system
  // error text.
  Result<void> write_all(std::string_view bytes);
  // Waits until what was written has reached the disk (fsync, FlushFileBuffers).
  Result<void> flush_to_disk();
  // Closes the file; a failure to close is reported (the written data may be incomplete).
  Result<void> close();

  static constexpr std::intptr_t INVALID = -1;

 private:
  std::intptr_t handle_ = INVALID;
};

// Creates `path` as a new file for writing; fails when anything exists there already. Other
// processes may read, write and delete it while it is open (on Windows the sharing is explicit;
// POSIX never locks). The handle is not inherited by child processes.
Result<WritableFile> create_new_file(const fs::path& path);

// Opens `path` for writing, creating it or truncating an existing file. On POSIX a new file
// gets the execute bits when `executable` (minus the process's umask); Windows has none.
Result<WritableFile> create_or_truncate_file(const fs::path& path, bool executable = false);

// Writes `bytes` to `path`, creating or replacing it (see create_or_truncate_file).
Result<void> write_file(const fs::path& path, std::string_view bytes, bool executable = false);

// Renames the file `from` onto `to`, replacing an existing `to`, and returns only when the move
// has reached the disk: POSIX renames and then flushes the folder; Windows uses MoveFileExW
// with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH. Flush `from` first
// (WritableFile::flush_to_disk) so the new name never points at unwritten data. On failure
// `from` stays where it was and `to` keeps its old content.
Result<void> replace_file_durably(const fs::path& from, const fs::path& to);

// Renames a file or folder; fails when something exists at `to` already (it never replaces).
Result<void> rename_path(const fs::path& from, const fs::path& to);

// Puts the file `from` in place at `to` in one step that fails when anything exists at `to`,
// on every file system: another process sees either nothing at `to` or the whole file, never a
// replaced one. POSIX: renameat2 with RENAME_NOREPLACE, or where the file system lacks it link()
// and then unlink(from); then the folder is flushed. Windows: MoveFileExW with
// MOVEFILE_WRITE_THROUGH and without MOVEFILE_REPLACE_EXISTING. Flush `from` first
// (WritableFile::flush_to_disk). Failure: the system error text; `from` stays where it was and
// whatever was at `to` is untouched.
Result<void> place_new_file(const fs::path& from, const fs::path& to);

// Returns once everything written to the files below `folder` has reached the disk, in one
// step for the whole folder rather than one flush per file as it is written. POSIX: syncfs on the
// file system that holds the folder. Windows: FlushFileBuffers on each file below it (NTFS has
// no flush of a folder's contents short of the whole volume, which needs administrator rights).
// Failure: the system error text.
Result<void> flush_folder_tree(const fs::path& folder);

// The bytes of every file below `folder` (links not followed); what cannot be read counts 0.
std::uint64_t tree_size_bytes(const fs::path& folder);

// Removes one file (not a folder).
Result<void> remove_file(const fs::path& path);

// Removes the folder `path` with everything inside it and gives the bytes its files held. The walk
// never leaves the tree: a link inside (a symbolic link; on Windows any reparse point: symbolic
// link, junction, mount point) is removed itself, never entered or followed, so whatever it points
// at stays; a `path` that is itself a link, or no folder, is refused ("Not a folder"). Read-only
// files and folders go too (Windows clears the attribute), and names past Windows' old 260
// character limit are reached (the "\\?\" form). The first entry that cannot be listed or removed
// ends the walk: "{that path}: {system error text}"; what was removed before it is gone. Each
// entry is visited once, so the walk ends whatever happens to the tree meanwhile. Safe from
// several threads (on different trees).
Result<std::uint64_t> remove_tree(const fs::path& path);

// Why a liveness test could not decide.
struct ProcessQueryFailure {
  bool opened = false;  // the process was opened but its status could not be read
  int code = 0;         // the system error code
};

// Whether the process with this id still runs. An id that names no process (on POSIX also 0
// and ids above the largest process id, which are never signalled) counts as ended. Windows:
// OpenProcess with PROCESS_QUERY_LIMITED_INFORMATION and GetExitCodeProcess (259 = running;
// ERROR_INVALID_PARAMETER from the open = no such process). POSIX: kill(pid, 0), where success
// or EPERM = running and ESRCH = ended.
std::expected<bool, ProcessQueryFailure> process_running(std::uint32_t pid);

// When the running process with this id was started, in whole seconds since 1970-01-01 UTC
// (rounded down; the system's own bookkeeping may be a second off); none when it cannot be
// told (no such process, no access). Windows: GetProcessTimes. Linux: the start time in
// /proc/PID/stat counted from the boot time in /proc/stat.
std::optional<std::int64_t> process_start_time(std::uint32_t pid);

// When the running process with this id was created, in the system's own exact units and fixed
// for the process's whole life (no wall-clock reading enters it): Windows the decimal FILETIME
// ticks of GetProcessTimes' creation time; Linux "{boot id}/{start ticks}", the boot id of
// /proc/sys/kernel/random/boot_id and the start time in clock ticks since boot of /proc/PID/stat.
// Text meant for comparison only: two equal texts name the same process. None when it cannot be
// read (no such process, no access).
std::optional<std::string> process_creation_mark(std::uint32_t pid);

}  // namespace corvane::os
