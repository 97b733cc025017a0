// The check of a downloaded archive's listing before anything is unpacked.
#include "collection/relative_path.h"
#include "fuzz_input.h"
#include "install/download.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view listing = fuzz::as_text(data, size);
  if (!check_archive_listing(listing)) return 0;
  // Accepted: every entry, as tar will write it, passes the relative-path rule.
  for (std::string line : fuzz::pieces(listing, '\n')) {
    if (line.ends_with('\r')) line.pop_back();
    while (line.ends_with('/')) line.pop_back();
    if (line.empty()) continue;  // after the last line feed
    fuzz::require(check_relative_path(line).has_value(), "every accepted entry is a safe relative path");
  }
  return 0;
}
