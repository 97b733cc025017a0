// Windows' reading of PATH, with both separators.
#include "fuzz_input.h"
#include "platform/windows_rules.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  for (char separator : {';', ':'}) {
    const auto entries = split_search_path(text, separator);
    std::size_t total = 0;
    for (const std::string& entry : entries) {
      fuzz::require(entry.find('"') == std::string::npos, "quotes are dropped");
      total += entry.size();
    }
    // A bound, not an equality: in "a;b" the separator belongs to no entry, so the total is 2 of 3
    // bytes.
    fuzz::require(total <= text.size(), "entries come from the value's bytes");
    // pieces keeps empty entries, so "a;;b" must give three and an empty value one.
    if (text.find('"') == std::string::npos)
      fuzz::require(entries == fuzz::pieces(text, separator), "without quotes it is a plain split");
  }
  return 0;
}
