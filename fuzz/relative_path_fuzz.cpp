// The rule for relative paths inside a package.
#include "collection/relative_path.h"
#include "fuzz_input.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto checked = check_relative_path(text);
  // A refused path ends the run without a failure, so these checks catch a rule that accepts too
  // much, not one that refuses too much.
  if (checked) {
    fuzz::require(!checked->empty(), "an accepted path names something");
    fuzz::require(checked->find('\0') == std::string::npos, "no NUL in an accepted path");
    fuzz::require(*checked == text, "an accepted path is returned unchanged");
    fuzz::require(checked->find_first_of("\\:") == std::string::npos, "no backslash or colon");
    // pieces keeps empty parts, so "a//b" or "a/" yields an empty component here and fails.
    for (const std::string& part : fuzz::pieces(*checked, '/'))
      fuzz::require(part != ".." && part != "." && !part.empty(), "no empty, . or .. component");
  }
  return 0;
}
