#pragma once
// The installation lock: the file "host-write.lock" in the data directory, held by one setup
// process during one tool's host phase, holding the lock record {"at": seconds, "pid": id}.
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

std::filesystem::path install_lock_path(const std::filesystem::path& data_dir);

// {"at": at, "pid": pid}, written compactly.
std::string lock_record_text(std::uint32_t pid, std::uint64_t at);

// Takes the lock for this process: makes the data directory (failure: the system error text),
// creates the lock file as a new file (any failure, an existing lock included:
// LOCK_HELD_MESSAGE) and writes the lock record with this process's id and the time now
// (failure: the system error text, and the file stays where it is).
Result<void> take_install_lock(const std::filesystem::path& data_dir);

// Removes the lock file this process took; a failure is not reported.
void release_install_lock(const std::filesystem::path& data_dir);

// The process id a lock record names: its "pid" must be an integer JSON number from 1 to
// 4294967295. Strings, fractions and exponents, negative numbers, null, an absent member, 0
// (never a writer's id) and numbers too large for a 32-bit process id name no verifiable owner.
std::optional<std::uint32_t> lock_owner_pid(const Json& record);

// Whether the lock's writer still runs. Failures: "Cannot establish whether the previous writer
// stopped: {system error text}" when the process could not be opened, "Cannot read the previous
// writer status" when its status could not be read.
Result<bool> lock_writer_running(std::uint32_t pid);

}  // namespace corvane
