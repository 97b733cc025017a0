// Command-line quoting: the Microsoft C runtime's splitting of the line gives back exactly the
// program and the arguments.
#include "fuzz_input.h"
#include "platform/windows_rules.h"

using namespace corvane;

namespace {

// The C runtime's rules for the arguments after a quoted program name: blanks and tabs separate
// arguments outside quotes; 2n backslashes before a quote give n and the quote toggles quoting;
// 2n+1 give n and a literal quote; other backslashes are literal; "" inside quotes is a quote.
std::vector<std::string> split_arguments(std::string_view line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  const std::size_t n = line.size();
  for (;;) {
    while (at < n && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= n) break;
    std::string argument;
    bool quoted = false;
    while (at < n) {
      const char c = line[at];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t count = 0;
        while (at < n && line[at] == '\\') ++count, ++at;
        if (at < n && line[at] == '"') {
          argument.append(count / 2, '\\');
          if (count % 2 == 1) {
            argument += '"';
            ++at;
          }
        } else {
          argument.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && at + 1 < n && line[at + 1] == '"') {
          argument += '"';
          at += 2;
        } else {
          quoted = !quoted;
          ++at;
        }
        continue;
      }
      argument += c;
      ++at;
    }
    out.push_back(std::move(argument));
  }
  return out;
}

}  // namespace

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
  const auto split = split_arguments(std::string_view(line).substr(program.size() + 2));
  fuzz::require(split == arguments, "the arguments split back unchanged");
  return 0;
}
