#pragma once
// The fixed limits of one connection.
#include <cstddef>

namespace corvane {

// Receive time-out per read; bounds how long an idle or stalled client holds its thread.
inline constexpr unsigned READ_TIMEOUT_MS = 5000;
// The buffer of one read.
inline constexpr std::size_t READ_SIZE = 2048;
// The most that may have been received while the end of the head is still being looked for.
inline constexpr std::size_t MAX_HEAD_BYTES = 32768;
// The largest declared request body.
inline constexpr std::size_t MAX_BODY_BYTES = 16384;

}  // namespace corvane
