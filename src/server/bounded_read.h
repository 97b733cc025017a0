#pragma once
// One read from a connection that waits no longer than the per-read time-out and never past a
// deadline for the whole of what is being read.
#include <chrono>
#include <cstddef>

#include "platform/net.h"

namespace corvane {

using Deadline = std::chrono::steady_clock::time_point;

// The deadline `milliseconds` from now.
Deadline deadline_in(unsigned milliseconds);

// As Socket::receive, waiting at most READ_TIMEOUT_MS and never past `deadline`: -1 once the
// deadline has passed, without reading.
long receive_before(os::Socket& connection, Deadline deadline, char* buffer, std::size_t size);

}  // namespace corvane
