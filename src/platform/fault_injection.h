#pragma once
// A test seam in the platform layer's file-system calls: a test can make exactly one of them fail
// with a system error of its choosing (a full disk, an I/O error, a refused access) and so walk
// every error path of a whole operation. Off unless a test arms it; then one atomic load per call.
#include <cstdint>
#include <optional>
#include <string>

#include "util/result.h"

namespace corvane::os::fault {

// Counts the file-system calls of the platform layer from now on and makes the `nth` of them
// (from 1) fail with the system error `error`; `nth` 0 only counts. Every other call runs as
// usual. Safe from several threads; meant for one test at a time.
void arm(std::uint64_t nth, int error);

// Stops counting and failing; gives how many calls were counted since arm.
std::uint64_t disarm();

// For the platform layer, at the start of each file-system call: the system error the call must
// fail with (counted whether or not it fails), or 0 to go on.
int next_call_error();

// next_call_error as the failure a file-system call returns: its system error text, or none.
std::optional<std::unexpected<std::string>> injected_failure();

}  // namespace corvane::os::fault
