// Command-line quoting: the Microsoft C runtime's splitting of the line gives back exactly the
// program and the arguments.
#include "fuzz_input.h"
#include "platform/windows_rules.h"
#include "platform/windows_rules_cases.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(fuzz::as_text(data, size));
  // A command line holds no NUL, and a Windows path no double quote.
  std::erase(text, '\0');
  auto parts = fuzz::pieces(text, '\x01');
  std::string program = parts.front();
  std::erase(program, '"');
  const std::vector<std::string> arguments(parts.begin() + 1, parts.end());
  const std::string line = quote_command_line(program, arguments);
  fuzz::require(line.starts_with("\"" + program + "\""), "the program comes first, in quotes");
  std::vector<std::string> expected{program};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  fuzz::require(test::split_like_crt(line) == expected, "the program and arguments split back unchanged");
  return 0;
}
