#pragma once
// The body of a POST request: its declared length, the limits on it, and reading it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net.h"
#include "server/http_limits.h"
#include "server/request_head.h"

namespace corvane {

// An unsigned decimal: an optional "+", then one or more digits and nothing else, fitting 64
// bits. Anything else (none, empty, a lone "+", a sign, a stray character, overflow) is 0.
std::uint64_t parse_content_length(std::optional<std::string_view> value);

// The declared body length, or none when the request must be refused as too large: a length
// above MAX_BODY_BYTES, or any transfer-encoding header whatever its value.
std::optional<std::uint64_t> acceptable_body_length(const RequestHead& head);

enum class BodyFailure {
  answered,  // the 413 answer was written
  closed,    // nothing can be answered: read failure, time-out, deadline or the peer closed
};

// The declared number of bytes after the head, reading more into `received` while they are
// missing; bytes beyond them are ignored. The whole body must arrive within `deadline_ms` of the
// call (made as soon as the head is read), besides the per-read time-out.
std::expected<std::string, BodyFailure> read_request_body(os::Socket& connection,
                                                          const RequestHead& head,
                                                          std::string& received,
                                                          std::size_t body_offset,
                                                          unsigned deadline_ms = BODY_DEADLINE_MS);

}  // namespace corvane
