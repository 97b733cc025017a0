#pragma once
// The installation lock: the file "host-write.lock" in the data directory, held by one setup
// process during one tool's host phase, holding the lock record {"at": seconds, "pid": id,
// "writerCreated": the writer's os::process_creation_mark}.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "util/json.h"
#include "util/result.h"

namespace corvane {

inline constexpr const char* INSTALL_LOCK_NAME = "host-write.lock";
inline constexpr const char* LOCK_HELD_MESSAGE =
    "Another setup operation holds the installation lock. Close that setup first. If it crashed, inspect "
    "host state before recovering the saved lock.";
inline constexpr const char* UNVERIFIABLE_OWNER_MESSAGE =
    "The saved lock has no verifiable process owner; preserve it and contact support";
// How far a process's start time may lie after the lock's "at" while it can still be the
// lock's writer: the two clocks are read separately and the system's start time is coarse.
inline constexpr std::int64_t LOCK_CLOCK_SLACK_SECONDS = 2;

std::filesystem::path install_lock_path(const std::filesystem::path& data_dir);

// The member of a lock record that says exactly when its writer was created.
inline constexpr const char* LOCK_WRITER_CREATED_MEMBER = "writerCreated";

// {"at": at, "pid": pid} and, when given, "writerCreated": created, written compactly.
std::string lock_record_text(std::uint32_t pid, std::uint64_t at, const std::optional<std::string>& created = {});

// Takes the lock for this process: makes the data directory (failure: the system error text),
// writes the lock record with this process's id, the time now and this process's creation mark
// (left out when it cannot be read) into a new temporary file
// "host-write-{random}.tmp" beside the lock and flushes it (failure to write: the system error
// text), then puts it in place as the lock with a step that never replaces (os::place_new_file).
// So the lock never exists without its whole record, and a lock already there is never touched.
// A lock present, a temporary file that cannot be created or a placing that fails all give
// LOCK_HELD_MESSAGE. A temporary file that could not be written or placed is removed again.
Result<void> take_install_lock(const std::filesystem::path& data_dir);

// Removes the lock file this process took; a failure is not reported.
void release_install_lock(const std::filesystem::path& data_dir);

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
// (whose "pid" is `pid`): the one judgement every reader of a lock makes.
Result<bool> lock_record_writer_running(std::uint32_t pid, const Json& record);

}  // namespace corvane
