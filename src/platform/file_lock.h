#pragma once
// A lock the operating system holds for this process on an open file: the one way setups on one
// machine keep out of each other's way. The contract, the same on every platform:
//  - exclusive: while one FileLock holds a file, every other attempt to lock it fails as held,
//    from another process and from another FileLock of this process alike (the lock belongs to
//    the open handle, not to the process);
//  - released when the FileLock is destroyed, and by the system when the process ends in any
//    way (killed included), so a lock can never outlive its holder;
//  - nothing is ever written into the file; it exists only to be locked, and it stays in place
//    (removing it would let two holders lock two different files of the same name), except that
//    its holder may remove it while holding it (remove_locked_file): a lock taken on a file no
//    longer at its path counts as not taken, so a waiter that opened the old file tries again
//    and locks whatever file is at the path now.
// Windows: LockFileEx on a handle opened with full sharing. POSIX: an open-file-description
// fcntl lock (F_OFD_SETLK), or flock where the system has none. The handle is not inherited by
// child processes. Safe from several threads as long as each FileLock is used by one at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "util/result.h"

namespace corvane::os {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID; }
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = other.handle_;
      other.handle_ = INVALID;
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool held() const { return handle_ != INVALID; }
  // Removes the locked file from `path` (the path it was locked at) while the lock is held; the
  // lock stays held until release. The system error text when it cannot be removed.
  Result<void> remove_locked_file(const std::filesystem::path& path);
  // Gives the lock back and closes the handle; nothing when none is held.
  void release();

  static constexpr std::intptr_t INVALID = -1;

 private:
  friend Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path);
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = INVALID;
};

// Opens (creating when missing) `path` and locks it without waiting. A FileLock when it was
// taken; none when someone else holds it; the system error text when the file cannot be opened
// or locked for any other reason (a folder that cannot be written, a full disk).
Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path);

// How often a waiter tries a held lock again: a waiter notices a release within this pause.
inline constexpr std::chrono::milliseconds FILE_LOCK_RETRY_PAUSE{20};

}  // namespace corvane::os
