// The selection an install request names, from any JSON body.
#include "fuzz_input.h"
#include "server/selection.h"
#include "util/json.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document = parse_json(fuzz::as_text(data, size));
  if (!document) return 0;
  (void)parse_selection(*document);
  return 0;
}
