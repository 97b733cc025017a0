// A request's declared body length and the body read as the POST routes read it: the length
// rule, the slice after the head, the one JSON reading rule and the selection.
#include "fuzz_input.h"
#include "server/http_limits.h"
#include "server/request_body.h"
#include "server/request_head.h"
#include "server/selection.h"
#include "util/json.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  (void)parse_content_length(text);
  const HeadScanResult scan = scan_head_end(text);
  if (scan.state != HeadScan::complete) return 0;
  const auto head = parse_request_head(text.substr(0, scan.head_length));
  if (!head) return 0;
  const auto length = acceptable_body_length(*head);
  if (!length) return 0;
  fuzz::require(*length <= MAX_BODY_BYTES, "an accepted length is within the limit");
  const std::string_view rest = text.substr(scan.head_length);
  if (rest.size() < *length) return 0;
  const auto document = parse_json(rest.substr(0, static_cast<std::size_t>(*length)));
  if (document) (void)parse_selection(*document);
  return 0;
}
