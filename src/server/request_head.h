#pragma once
// The head of one request: finding its end in the received bytes and parsing it. Pure text
// work, no sockets.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

struct RequestHead {
  std::string method;  // case kept
  std::string target;  // unchanged: no percent-decoding, query kept
  // Every header line in arrival order, duplicates kept; names lowercased (ASCII only).
  std::vector<std::pair<std::string, std::string>> headers;
};

// The value of the first header named exactly `lowercase_name`; none when there is none.
std::optional<std::string_view> header_value(const RequestHead& head, std::string_view lowercase_name);

enum class HeadScan { need_more, too_large, complete };

struct HeadScanResult {
  HeadScan state = HeadScan::need_more;
  std::size_t head_length = 0;  // with `complete`: bytes up to and including CR LF CR LF
};

// Looks at everything received so far. More than MAX_HEAD_BYTES received is `too_large` even
// when the blank line has arrived; otherwise the head ends after the first CR LF CR LF.
// `searched` is how many bytes an earlier call already saw without finding the end (the search
// resumes just before them, so the answer is that of a search from the start).
HeadScanResult scan_head_end(std::string_view received, std::size_t searched = 0);

// The request line's pieces split at runs of Unicode white space.
std::vector<std::string> split_request_line(std::string_view line);

// One header line: the name before the first colon with A-Z lowercased and nothing trimmed, the
// value after it trimmed of white space. None for a line without a colon.
std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line);

// The head's bytes (up to and including the blank line) decoded as UTF-8 with replacement and
// parsed. None when the request line is not exactly three pieces.
std::optional<RequestHead> parse_request_head(std::string_view head_bytes);

}  // namespace corvane
