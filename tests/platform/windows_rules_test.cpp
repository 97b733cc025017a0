// Windows' own rules, checked on Linux from the table the Windows checks under Wine read too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows_rules.h"
#include "platform/windows_rules_cases.h"

namespace corvane::test {

// Test names show the case, not its bytes.
void PrintTo(const QuoteCase& c, std::ostream* out) { *out << c.name; }
// These overloads have to sit in the namespace of the case types, outside the unnamed one: gtest
// finds PrintTo by argument-dependent lookup and falls back to dumping raw bytes when it finds
// none.
void PrintTo(const SearchPathCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(const AliasCase& c, std::ostream* out) { *out << c.name; }

namespace {

// Generic because each suite passes its own parameter type. gtest accepts only letters, digits and
// underscores here and wants names unique within a suite, which binds the name column of the
// shared tables.
const auto case_name = [](const auto& info) { return std::string(info.param.name); };

class QuoteCommandLine : public testing::TestWithParam<QuoteCase> {};

// Quoting is judged by its effect: the joined line is split by the runtime's rules and must give
// the program and the same arguments. Exact text is compared only where the table gives it, so
// "none", whose expected tail is empty, rests on the round trip alone.
TEST_P(QuoteCommandLine, RuntimeSplitsItBackUnchanged) {
  const QuoteCase& c = GetParam();
  const std::string line = quote_command_line(QUOTED_PROGRAM, c.arguments);
  std::vector<std::string> expected{QUOTED_PROGRAM};
  expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
  EXPECT_EQ(split_like_crt(line), expected) << line;
  if (!c.line.empty()) {
    EXPECT_EQ(line, "\"" + std::string(QUOTED_PROGRAM) + "\"" + c.line);
  }
}

INSTANTIATE_TEST_SUITE_P(WindowsRules, QuoteCommandLine, testing::ValuesIn(quote_cases()), case_name);

TEST(WindowsRules, SplitterMatchesKnownRuntimeExamples) {
  // Examples from the C runtime's documentation of its argument parsing.
  EXPECT_EQ(split_like_crt("\"p\" \"a b c\" d e"), (std::vector<std::string>{"p", "a b c", "d", "e"}));
  // Two backslashes before a quote give one backslash and leave the quote to close the stretch.
  EXPECT_EQ(split_like_crt("\"p\" \"ab\\\"c\" \"\\\\\" d"), (std::vector<std::string>{"p", "ab\"c", "\\", "d"}));
  // Backslashes not followed by a quote stay as they are, all three of them. A quote may also open
  // in mid-argument, so the blank in "e f" does not split.
  EXPECT_EQ(split_like_crt("\"p\" a\\\\\\b d\"e f\"g h"), (std::vector<std::string>{"p", "a\\\\\\b", "de fg", "h"}));
  // Three backslashes before a quote give one backslash and a literal quote, so no quoted stretch
  // opens and the blank after b splits.
  EXPECT_EQ(split_like_crt("\"p\" a\\\\\\\"b c d"), (std::vector<std::string>{"p", "a\\\"b", "c", "d"}));
  EXPECT_EQ(split_like_crt("\"p\" a\\\\\\\\\"b c\" d e"), (std::vector<std::string>{"p", "a\\\\b c", "d", "e"}));
  EXPECT_EQ(split_like_crt("\"p\" \"a\"\"b\""), (std::vector<std::string>{"p", "a\"b"}));
}

class SearchPath : public testing::TestWithParam<SearchPathCase> {};

TEST_P(SearchPath, FollowsTheWindowsSplittingRules) {
  EXPECT_EQ(split_search_path(GetParam().value, ';'), GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(WindowsRules, SearchPath, testing::ValuesIn(search_path_cases()), case_name);

TEST(WindowsRules, SearchPathSplitsAtTheSeparatorGiven) {
  EXPECT_EQ(split_search_path("/a:/b", ':'), (std::vector<std::string>{"/a", "/b"}));
}

class ReparsePointOpenFailure : public testing::TestWithParam<AliasCase> {};

// A file needs both a value and a clear directory bit, so the 0x410 row holds whether the function
// returns nothing or returns attributes with that bit set.
TEST_P(ReparsePointOpenFailure, CountsAsAFileOnlyForAnExecutionAlias) {
  const AliasCase& c = GetParam();
  auto attributes = unopenable_reparse_attributes(c.attributes, c.open_error);
  const bool file = attributes && !(*attributes & WINDOWS_FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(file, c.file);
}

INSTANTIATE_TEST_SUITE_P(WindowsRules, ReparsePointOpenFailure, testing::ValuesIn(alias_cases()), case_name);

}  // namespace
}  // namespace corvane::test

namespace corvane {
namespace {

TEST(WindowsRules, SystemProfileIsKnownByItsTwoFolders) {
  struct Case {
    const char* path;
    bool system;
  } cases[] = {
      {"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local\\Corvane/ToolsSetup", true},
      {"C:\\WINDOWS\\System32\\Config\\SystemProfile\\AppData\\Local", true},
      {"C:/Windows/SysWOW64/config/systemprofile", true},
      {"\\\\?\\C:\\Windows\\System32\\config\\systemprofile\\AppData", true},
      {"C:\\Users\\ada\\AppData\\Local\\Corvane/ToolsSetup", false},
      // Only the two whole folders, one inside the other, count.
      {"C:\\Users\\ada\\config\\systemprofiles\\x", false},
      {"C:\\Users\\ada\\myconfig\\systemprofile", false},
      {"C:\\Users\\ada\\systemprofile\\config", false},
      {"C:\\Windows\\ServiceProfiles\\LocalService\\AppData\\Local", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_system_profile(c.path), c.system) << c.path;
}

}  // namespace
}  // namespace corvane
