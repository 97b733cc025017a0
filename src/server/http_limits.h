#pragma once
// The fixed limits of one connection.
#include <cstddef>

namespace corvane {

// Receive time-out per read.
inline constexpr unsigned READ_TIMEOUT_MS = 5000;
// From accept to the blank line that ends the head, however the bytes trickle in; with the body
// deadline it bounds how long any client holds its thread and socket.
inline constexpr unsigned HEAD_DEADLINE_MS = 10000;
// From the end of the head to the last byte of the declared body.
inline constexpr unsigned BODY_DEADLINE_MS = 10000;
// How long the accept loop pauses when the system has no handle or memory for a connection.
inline constexpr unsigned OUT_OF_RESOURCES_PAUSE_MS = 75;
// The buffer of one read.
inline constexpr std::size_t READ_SIZE = 2048;
// The most that may have been received while the end of the head is still being looked for.
inline constexpr std::size_t MAX_HEAD_BYTES = 32768;
// The largest declared request body.
inline constexpr std::size_t MAX_BODY_BYTES = 16384;

}  // namespace corvane
