#pragma once
// The install lock: one setup at a time changes the host. It is a lock the operating system holds
// on the open file "install.lock" in the data directory (os::FileLock), taken before a job's first
// host command and held until after its last, and released by the system if the setup dies.
// Beside it, "host-write.lock" is the visible record of who holds it: {"at": seconds, "pid": id,
// "systemLock": true, "writerCreated": the writer's os::process_creation_mark}, written after the
// system lock is taken and removed (only while it is still this holder's) before it is released.
//
// A record found by a setup that has just taken the system lock was left by a setup that ended:
// with "systemLock" it is set aside at once, without judging any process. A record without that
// member was written by an older setup, which held no system lock: its writer is judged by id and
// creation mark, and a live writer holds the lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/data_files.h"
#include "platform/file_lock.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane {

// The record member that says its writer held the system lock.
inline constexpr const char* LOCK_SYSTEM_MEMBER = "systemLock";
inline constexpr const char* LOCK_HELD_MESSAGE =
    "Another setup operation holds the installation lock. Close that setup first. If it crashed, inspect "
    "host state before recovering the saved lock.";
inline constexpr const char* UNVERIFIABLE_OWNER_MESSAGE =
    "The saved lock has no verifiable process owner; preserve it and contact support";
// How far a process's start time may lie after the lock's "at" while it can still be the
// lock's writer: the two clocks are read separately and the system's start time is coarse.
inline constexpr std::int64_t LOCK_CLOCK_SLACK_SECONDS = 2;

// The member of a lock record that says exactly when its writer was created.
inline constexpr const char* LOCK_WRITER_CREATED_MEMBER = "writerCreated";

// {"at": at, "pid": pid} and, when given, "writerCreated": created, written compactly: the
// record of an older setup, which held no system lock.
std::string lock_record_text(std::uint32_t pid, std::uint64_t at, const std::optional<std::string>& created = {});

// The record this version writes: as lock_record_text plus "systemLock": true.
std::string system_lock_record_text(std::uint32_t pid, std::uint64_t at, const std::optional<std::string>& created);

// Whether the record says its writer held the system lock ("systemLock" is true).
bool written_under_system_lock(const Json& record);

// The install lock while this process holds it. Destroying it releases it: the record goes
// first, and only while it still holds the very bytes this holder wrote; then the system lock.
// Move-only; used by one thread at a time.
class InstallLock {
 public:
  InstallLock(InstallLock&&) noexcept = default;
  InstallLock& operator=(InstallLock&& other) noexcept;
  ~InstallLock() { release(); }
  void release();

 private:
  friend struct LockTaking;
  InstallLock(os::FileLock lock, std::filesystem::path data_dir, std::string record)
      : lock_(std::move(lock)), data_dir_(std::move(data_dir)), record_(std::move(record)) {}
  os::FileLock lock_;
  std::filesystem::path data_dir_;
  std::string record_;  // the bytes written; empty once released
};

// A left-behind record moved aside by the setup that took the lock after it.
struct SetAsideRecord {
  Json previous;                // the record as read (a text that is no JSON as a string)
  std::filesystem::path moved;  // where it is now: "recovered-lock-{random}.json"
};

enum class LockState {
  taken,         // this setup holds it now
  held,          // another setup holds it
  system_error,  // the system refused (data folder not writable, disk full): waiting will not help
};

struct LockOutcome {
  LockState state = LockState::system_error;
  std::optional<InstallLock> lock;         // taken
  std::optional<SetAsideRecord> set_aside;  // taken over a left-behind record
  std::optional<Json> holder;              // held: the holder's record, when it could be read
  bool holder_ended = false;  // held by an older setup's record whose writer provably ended:
                              // nothing will ever release it, so it is not waited for
  std::string error;          // system_error: the system's error text
};

// One attempt, never waiting: makes the data directory, locks "install.lock", and when a record
// is in place sets it aside (written under the system lock) or judges it (older setups), then
// writes this process's record into a temporary file and puts it in place with a step that never
// replaces. Every failure of the system (folder, lock file, record) is system_error with its
// text, and leaves no record and no lock behind.
LockOutcome try_take_install_lock(const std::filesystem::path& data_dir);

// For a purge, when nothing of setup is to stay in the data directory: removes "install.lock"
// while holding its system lock, so a setup waiting on it meanwhile locks the file made anew at
// the path instead. Nothing when another setup holds it (that setup is running: the file stays)
// or when it is not there. The system error text when it could not be locked or removed.
Result<void> remove_install_lock_file(const std::filesystem::path& data_dir);

// try_take_install_lock until it is taken, the system refuses, the holder provably ended, or
// `wait_seconds` have passed (0: one attempt). `waiting` runs once, when the first attempt found
// it held and a wait was asked for (also for a holder that ended, which ends the wait at once). A release is noticed within os::FILE_LOCK_RETRY_PAUSE. Gives the
// last outcome.
LockOutcome wait_for_install_lock(const std::filesystem::path& data_dir, unsigned wait_seconds,
                                  const std::function<void()>& waiting);

// The process id a lock record names: its "pid" must be an integer JSON number from 1 to
// 4294967295. Strings, fractions and exponents, negative numbers, null, an absent member, 0
// (never a writer's id) and numbers too large for a 32-bit process id name no verifiable owner.
std::optional<std::uint32_t> lock_owner_pid(const Json& record);

// Whether the record's "pid" is a whole number that no process can have: 0, or 2^32 and above
// (as far as the reader keeps it an integer). No setup process can hold such a lock.
bool names_no_possible_owner(const Json& record);

// Whether the lock's writer still runs. When the record carries its writer's creation mark
// (`created` a string), a live process is the writer exactly when its own mark equals it (one
// whose mark cannot be read counts as the writer); no clock reading is compared. A record
// without it (an earlier setup's) is judged by the clock: a live process that was started more than
// LOCK_CLOCK_SLACK_SECONDS after the lock's "at" (an unsigned integer; otherwise not compared)
// merely reuses the id and is not the writer. Failures: "Cannot establish whether the previous
// writer stopped: {system error text}" when the process could not be opened, "Cannot read the
// previous writer status" when its status could not be read.
Result<bool> lock_writer_running(std::uint32_t pid, const Json& at = Json(), const Json& created = Json());

// lock_writer_running with the "at" and LOCK_WRITER_CREATED_MEMBER of the lock record `record`
// (whose "pid" is `pid`): the one judgement a reader makes of a record without "systemLock".
Result<bool> lock_record_writer_running(std::uint32_t pid, const Json& record);

}  // namespace corvane
