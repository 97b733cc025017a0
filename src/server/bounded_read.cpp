/*
 * Turns one deadline for a whole transfer into a time-out for each read, so that a loop of short
 * reads cannot outlast it.
 */
#include "server/bounded_read.h"

#include <algorithm>

#include "server/http_limits.h"

namespace corvane {

Deadline deadline_in(unsigned milliseconds) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

long receive_before(os::Socket& connection, Deadline deadline, char* buffer, std::size_t size) {
  // Rounded up, so 0.4 ms left becomes a wait of 1 ms and not an early failure.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return -1;
  // Never 0: a time-out of 0 would wait without end.
  const auto wait = static_cast<unsigned>(std::clamp<long long>(left.count(), 1, READ_TIMEOUT_MS));
  if (!connection.set_receive_timeout(wait)) return -1;
  return connection.receive(buffer, size);
}

}  // namespace corvane
