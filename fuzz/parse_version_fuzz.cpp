// Tool version texts.
#include "fuzz_input.h"
#include "status/classification.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto version = parse_version(text);
  // A text that parse_version refuses passes; only an accepted one must hold at least one number.
  if (version) fuzz::require(!version->empty(), "a version has at least one number");
  return 0;
}
