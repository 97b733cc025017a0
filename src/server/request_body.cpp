/*
 * Decides from the head how long a POST body is, refuses it when too large, and otherwise reads
 * until that many bytes follow the head. The reads for the head may already have brought in some
 * or all of the body, so the socket is read only for what is missing from `received`.
 */
#include "server/request_body.h"

#include <array>
#include <limits>

#include "server/bounded_read.h"
#include "server/http_limits.h"
#include "server/response.h"

namespace corvane {

std::uint64_t parse_content_length(std::optional<std::string_view> value) {
  if (!value) return 0;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t length = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because the unsigned result would wrap silently: length * 10 +
    // digit fits exactly when length is at most (kMax - digit) / 10.
    if (length > (kMax - digit) / 10) return 0;
    length = length * 10 + digit;
  }
  return length;
}

std::optional<std::uint64_t> acceptable_body_length(const RequestHead& head) {
  const std::uint64_t length = parse_content_length(header_value(head, "content-length"));
  if (length > MAX_BODY_BYTES) return std::nullopt;
  if (header_value(head, "transfer-encoding")) return std::nullopt;
  return length;
}

std::expected<std::string, BodyFailure> read_request_body(os::Socket& connection,
                                                          const RequestHead& head,
                                                          std::string& received,
                                                          std::size_t body_offset,
                                                          unsigned deadline_ms) {
  // Fixed once before the loop, so bytes that trickle in do not extend it.
  const Deadline deadline = deadline_in(deadline_ms);
  const auto length = acceptable_body_length(head);
  if (!length) {
    write_text_response(connection, 413, "Request too large");
    return std::unexpected(BodyFailure::answered);
  }
  // With a head of 300 bytes and a length of 50, reading goes on until 350 bytes are held; with a
  // length of 0 the loop does not run.
  const std::size_t wanted = body_offset + static_cast<std::size_t>(*length);
  std::array<char, READ_SIZE> buffer;
  while (received.size() < wanted) {
    const long n = receive_before(connection, deadline, buffer.data(), buffer.size());
    if (n <= 0) return std::unexpected(BodyFailure::closed);
    received.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return received.substr(body_offset, static_cast<std::size_t>(*length));
}

}  // namespace corvane
