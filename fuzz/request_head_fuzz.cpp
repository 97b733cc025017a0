// The end of a request head found in the bytes as they arrive, and the head parsed.
#include "fuzz_input.h"
#include "server/http_limits.h"
#include "server/request_head.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const HeadScanResult whole = scan_head_end(text);
  // The same bytes arriving in reads of varying size give the same answer.
  std::size_t searched = 0;
  HeadScanResult piecewise;
  for (std::size_t end = 0; end < text.size();) {
    end = std::min(text.size(), end + 1 + (static_cast<unsigned char>(text[end]) % 97));
    piecewise = scan_head_end(text.substr(0, end), searched);
    if (piecewise.state != HeadScan::need_more) break;
    searched = end;
  }
  if (whole.state != HeadScan::need_more)
    fuzz::require(piecewise.state == whole.state, "a head found in pieces ends where it ends whole");
  if (whole.state == HeadScan::complete) {
    fuzz::require(piecewise.head_length <= whole.head_length || piecewise.state != HeadScan::complete,
                  "the first blank line is found");
    fuzz::require(whole.head_length <= text.size() && whole.head_length <= MAX_HEAD_BYTES,
                  "the head lies within what was received");
    const auto head = parse_request_head(text.substr(0, whole.head_length));
    if (head) {
      for (const auto& [name, value] : head->headers) {
        for (char c : name) fuzz::require(!(c >= 'A' && c <= 'Z'), "header names are lowercased");
        (void)header_value(*head, name);
      }
    }
  }
  (void)split_request_line(text);
  (void)parse_header_line(text);
  return 0;
}
