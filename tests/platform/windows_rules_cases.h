#pragma once
// The cases for Windows' own rules (command-line quoting, PATH splitting, the execution alias),
// in one table read by the Linux unit tests (tests/platform/windows_rules_test.cpp) and by the
// Windows checks run under Wine (tests/wine/platform_check.cpp), so the two builds are held to the
// same answers. Plain C++ only: no test framework.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

// ---- command-line quoting ---------------------------------------------------------------------

struct QuoteCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string line;  // expected after the quoted program; empty: only the round trip is checked
};

// The program the quoting cases are joined to.
inline constexpr const char* QUOTED_PROGRAM = "C:\\Program Files\\Codex\\codex.exe";

inline const std::vector<QuoteCase>& quote_cases() {
  static const std::vector<QuoteCase> cases = {
      {"none", {}, ""},
      {"plain", {"plugin", "list", "--json"}, " plugin list --json"},
      {"empty", {""}, " \"\""},
      {"empty_between", {"a", "", "b"}, " a \"\" b"},
      {"blank", {"two words"}, " \"two words\""},
      {"tab", {"tab\there"}, " \"tab\there\""},
      {"only_blank", {" "}, " \" \""},
      {"inner_quote", {"say \"hi\""}, " \"say \\\"hi\\\"\""},
      {"lone_quote", {"\""}, " \\\""},
      {"trailing_backslash_unquoted", {"C:\\dir\\"}, " C:\\dir\\"},
      {"trailing_backslash_quoted", {"C:\\my dir\\"}, " \"C:\\my dir\\\\\""},
      {"trailing_backslashes_quoted", {"a b\\\\"}, " \"a b\\\\\\\\\""},
      {"backslash_before_quote", {"a\\\"b"}, " a\\\\\\\"b"},
      {"backslashes_before_quote_quoted", {"x \\\\\"y"}, ""},
      {"backslashes_in_middle", {"\\\\server\\share\\f"}, " \\\\server\\share\\f"},
      {"only_backslashes", {"\\\\\\"}, ""},
      {"quotes_only", {"\"\""}, ""},
      {"folder_with_blanks", {"marketplace", "add", "C:\\Users\\A B\\Corvane\\pkg-1.0-abc", "--json"}, ""},
      {"non_ascii", {"Zo\xC3\xAB's \"caf\xC3\xA9\" \\"}, ""},
      {"newline_is_ordinary", {"a\nb"}, " a\nb"},
  };
  return cases;
}

// The Microsoft C runtime's splitting of a command line into argv (its rules since 2008,
// including "" inside a quoted stretch), to check quoting by splitting the line back.
inline std::vector<std::string> split_like_crt(std::string_view line) {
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

// ---- PATH splitting -----------------------------------------------------------------------------

struct SearchPathCase {
  const char* name;
  const char* value;
  std::vector<std::string> entries;  // split at ';'
};

inline const std::vector<SearchPathCase>& search_path_cases() {
  static const std::vector<SearchPathCase> cases = {
      {"two_folders", "C:\\a;C:\\b", {"C:\\a", "C:\\b"}},
      {"empty_entries_kept", "C:\\a;;C:\\b;", {"C:\\a", "", "C:\\b", ""}},
      {"quoted_separator", "\"C:\\semi;colon\";C:\\b", {"C:\\semi;colon", "C:\\b"}},
      {"quotes_mid_entry", "C:\\Pro\"gram;Fi\"les", {"C:\\Program;Files"}},
      {"empty_value", "", {""}},
      {"unterminated_quote", "\"unterminated;still one", {"unterminated;still one"}},
  };
  return cases;
}

// ---- the execution alias ------------------------------------------------------------------------

// A reparse point that cannot be opened: (its own attributes, the open's error) -> a file or not.
// 0x400 reparse point, 0x20 archive, 0x10 directory; 1920 cannot access the file, 2 file not found,
// 5 access denied, 4390 not a reparse point, 1921 the link cannot be followed.
struct AliasCase {
  const char* name;
  std::uint32_t attributes;
  int open_error;
  bool file;
};

inline const std::vector<AliasCase>& alias_cases() {
  static const std::vector<AliasCase> cases = {
      {"execution_alias", 0x420, 1920, true},
      {"execution_alias_without_archive_bit", 0x400, 1920, true},
      {"unopenable_directory_link", 0x410, 1920, false},
      {"dangling_link", 0x420, 2, false},
      {"access_denied", 0x420, 5, false},
      {"link_loop", 0x420, 1921, false},
      {"other_error", 0x420, 4390, false},
  };
  return cases;
}

}  // namespace corvane::test
