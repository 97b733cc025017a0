// The request guard over any parsed head, against the page's own origin.
#include "fuzz_input.h"
#include "server/guard.h"
#include "server/request_head.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(fuzz::as_text(data, size));
  if (text.find("\r\n\r\n") == std::string::npos) text += "\r\n\r\n";
  const auto head = parse_request_head(text.substr(0, text.find("\r\n\r\n") + 4));
  if (!head) return 0;
  const bool allowed = guard_request(*head, "http://127.0.0.1:49152");
  // A request naming no Host at all is never the page's own.
  if (!header_value(*head, "host")) fuzz::require(!allowed, "a request without Host is refused");
  return 0;
}
