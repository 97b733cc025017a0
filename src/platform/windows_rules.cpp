/*
 * Platform rules computed from the arguments alone, without a Windows call. The two path functions
 * cut text at separators in one pass and push the last piece after the loop. The command line is
 * built by appending one escaped argument at a time.
 */
#include "platform/windows_rules.h"

namespace corvane {

std::vector<std::string> split_search_path(std::string_view value, char separator) {
  std::vector<std::string> entries;
  std::string current;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == separator && !quoted) {
      // A moved-from string has unspecified contents, so it is cleared before reuse.
      entries.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // Pushed even when empty: "a;" gives "a" and "", and an empty value gives one empty entry.
  entries.push_back(std::move(current));
  return entries;
}

namespace {

void append_argument(std::string& line, std::string_view argument) {
  const bool quote = argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
  if (quote) line += '"';
  // Backslashes are held back until the next character shows whether they need doubling: a\"b
  // holds one, then writes 1 * 2 + 1 = 3 before the quote, giving a\\\"b.
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote itself is escaped.
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  // Backslashes before the closing quote are doubled so the quote stays a quote.
  line.append(quote ? backslashes * 2 : backslashes, '\\');
  if (quote) line += '"';
}

}  // namespace

// The program is copied unescaped, so it must not hold a double quote.
std::string quote_command_line(std::string_view program, const std::vector<std::string>& arguments) {
  std::string line = "\"";
  line += program;
  line += '"';
  for (const std::string& argument : arguments) {
    line += ' ';
    append_argument(line, argument);
  }
  return line;
}

std::optional<std::uint32_t> unopenable_reparse_attributes(std::uint32_t own_attributes, int open_error) {
  if (open_error != WINDOWS_ERROR_CANT_ACCESS_FILE) return std::nullopt;
  return own_attributes;
}

bool in_system_profile(std::string_view path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      parts.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  parts.push_back(std::move(current));
  // Whole neighbouring components must match, so "config\systemprofile2" does not.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == "config" && parts[i + 1] == "systemprofile") return true;
  return false;
}

}  // namespace corvane
