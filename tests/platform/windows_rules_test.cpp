// Command-line quoting for the Microsoft C runtime, checked by splitting the line back the way the
// runtime does (its rules since 2008, including "" inside a quoted stretch).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows_rules.h"

namespace corvane {
namespace {

// The C runtime's splitting of a command line into argv.
std::vector<std::string> split_like_crt(std::string_view line) {
  std::vector<std::string> argv;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < line.size() ? line[i] : '\0'; };

  // The program name: quotes toggle a quoted stretch; backslashes are ordinary.
  std::string program;
  bool in_quote = false;
  while (at(p) != '\0' && (in_quote || (at(p) != ' ' && at(p) != '\t'))) {
    if (at(p) == '"') in_quote = !in_quote;
    else program += at(p);
    ++p;
  }
  argv.push_back(program);

  for (;;) {
    while (at(p) == ' ' || at(p) == '\t') ++p;
    if (at(p) == '\0') break;
    std::string argument;
    in_quote = false;
    for (;;) {
      bool copy = true;
      std::size_t slashes = 0;
      while (at(p) == '\\') {
        ++p;
        ++slashes;
      }
      if (at(p) == '"') {
        if (slashes % 2 == 0) {
          if (in_quote && at(p + 1) == '"') {
            ++p;  // "" inside quotes is one literal quote
          } else {
            copy = false;
            in_quote = !in_quote;
          }
        }
        slashes /= 2;
      }
      argument.append(slashes, '\\');
      if (at(p) == '\0' || (!in_quote && (at(p) == ' ' || at(p) == '\t'))) break;
      if (copy) argument += at(p);
      ++p;
    }
    argv.push_back(argument);
  }
  return argv;
}

struct QuoteCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string line;  // expected after the program part; empty: only the round trip is checked
};
// Test names show the case, not its bytes.
void PrintTo(const QuoteCase& c, std::ostream* out) { *out << c.name; }

class QuoteCommandLine : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteCommandLine, RuntimeSplitsItBackUnchanged) {
  const QuoteCase& c = GetParam();
  const std::string program = "C:\\Program Files\\Codex\\codex.exe";
  const std::string line = quote_command_line(program, c.arguments);
  std::vector<std::string> expected{program};
  expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
  EXPECT_EQ(split_like_crt(line), expected) << line;
  if (!c.line.empty()) EXPECT_EQ(line, "\"" + program + "\"" + c.line);
}

INSTANTIATE_TEST_SUITE_P(
    WindowsRules, QuoteCommandLine,
    testing::Values(
        QuoteCase{"none", {}, ""},
        QuoteCase{"plain", {"plugin", "list", "--json"}, " plugin list --json"},
        QuoteCase{"empty", {""}, " \"\""},
        QuoteCase{"empty_between", {"a", "", "b"}, " a \"\" b"},
        QuoteCase{"blank", {"two words"}, " \"two words\""},
        QuoteCase{"tab", {"tab\there"}, " \"tab\there\""},
        QuoteCase{"only_blank", {" "}, " \" \""},
        QuoteCase{"inner_quote", {"say \"hi\""}, " \"say \\\"hi\\\"\""},
        QuoteCase{"lone_quote", {"\""}, " \\\""},
        QuoteCase{"trailing_backslash_unquoted", {"C:\\dir\\"}, " C:\\dir\\"},
        QuoteCase{"trailing_backslash_quoted", {"C:\\my dir\\"}, " \"C:\\my dir\\\\\""},
        QuoteCase{"trailing_backslashes_quoted", {"a b\\\\"}, " \"a b\\\\\\\\\""},
        QuoteCase{"backslash_before_quote", {"a\\\"b"}, " a\\\\\\\"b"},
        QuoteCase{"backslashes_before_quote_quoted", {"x \\\\\"y"}, ""},
        QuoteCase{"backslashes_in_middle", {"\\\\server\\share\\f"}, " \\\\server\\share\\f"},
        QuoteCase{"only_backslashes", {"\\\\\\"}, ""},
        QuoteCase{"quotes_only", {"\"\""}, ""},
        QuoteCase{"folder_with_blanks", {"marketplace", "add", "C:\\Users\\A B\\Corvane\\pkg-1.0-abc", "--json"}, ""},
        QuoteCase{"non_ascii", {"Zoë's \"café\" \\"}, ""},
        QuoteCase{"newline_is_ordinary", {"a\nb"}, " a\nb"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsRules, SplitterMatchesKnownRuntimeExamples) {
  // Examples from the C runtime's documentation of its argument parsing.
  EXPECT_EQ(split_like_crt("\"p\" \"a b c\" d e"), (std::vector<std::string>{"p", "a b c", "d", "e"}));
  EXPECT_EQ(split_like_crt("\"p\" \"ab\\\"c\" \"\\\\\" d"), (std::vector<std::string>{"p", "ab\"c", "\\", "d"}));
  EXPECT_EQ(split_like_crt("\"p\" a\\\\\\b d\"e f\"g h"), (std::vector<std::string>{"p", "a\\\\\\b", "de fg", "h"}));
  EXPECT_EQ(split_like_crt("\"p\" a\\\\\\\"b c d"), (std::vector<std::string>{"p", "a\\\"b", "c", "d"}));
  EXPECT_EQ(split_like_crt("\"p\" a\\\\\\\\\"b c\" d e"), (std::vector<std::string>{"p", "a\\\\b c", "d", "e"}));
  EXPECT_EQ(split_like_crt("\"p\" \"a\"\"b\""), (std::vector<std::string>{"p", "a\"b"}));
}

// A reparse point that cannot be opened: (its own attributes, the open's error) -> a file or not.
struct AliasCase {
  const char* name;
  std::uint32_t attributes;
  int open_error;
  bool file;
};
void PrintTo(const AliasCase& c, std::ostream* out) { *out << c.name; }

class ReparsePointOpenFailure : public testing::TestWithParam<AliasCase> {};

TEST_P(ReparsePointOpenFailure, CountsAsAFileOnlyForAnExecutionAlias) {
  const AliasCase& c = GetParam();
  auto attributes = unopenable_reparse_attributes(c.attributes, c.open_error);
  const bool file = attributes && !(*attributes & WINDOWS_FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(file, c.file);
}

// 0x400 reparse point, 0x20 archive, 0x10 directory; 1920 cannot access the file, 2 file not
// found, 5 access denied, 4390 not a reparse point, 1921 the link cannot be followed.
INSTANTIATE_TEST_SUITE_P(
    WindowsRules, ReparsePointOpenFailure,
    testing::Values(AliasCase{"execution_alias", 0x420, 1920, true},
                    AliasCase{"execution_alias_without_archive_bit", 0x400, 1920, true},
                    AliasCase{"unopenable_directory_link", 0x410, 1920, false},
                    AliasCase{"dangling_link", 0x420, 2, false},
                    AliasCase{"access_denied", 0x420, 5, false},
                    AliasCase{"link_loop", 0x420, 1921, false},
                    AliasCase{"other_error", 0x420, 4390, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
