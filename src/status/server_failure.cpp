#include "status/server_failure.h"

#include <vector>

namespace corvane {
namespace {

// The non-blank lines of `text`, each without a carriage return at its end.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) lines.push_back(line);
  }
  return lines;
}

// The text between the last pair of `open`/`close` quotes before `at` in `line`, if any.
std::optional<std::string> quoted_before(std::string_view line, std::size_t at, std::string_view open,
                                         std::string_view close) {
  const std::size_t end = line.rfind(close, at);
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  const std::size_t begin = line.rfind(open, end - 1);
  if (begin == std::string_view::npos) return std::nullopt;
  std::string name(line.substr(begin + open.size(), end - begin - open.size()));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> missing_in_line(std::string_view line) {
  // dash: "exec: node: not found", "sh: 1: node: not found"; bash: "node: command not found".
  for (std::string_view tail : {": command not found", ": not found"}) {
    if (!line.ends_with(tail)) continue;
    std::string_view head = line.substr(0, line.size() - tail.size());
    const std::size_t colon = head.rfind(": ");
    std::string_view name = colon == std::string_view::npos ? head : head.substr(colon + 2);
    if (!name.empty()) return std::string(name);
  }
  // env: "env: 'node': No such file or directory" (also with typographic quotes).
  if (const std::size_t at = line.rfind(": No such file or directory"); at != std::string_view::npos) {
    if (auto name = quoted_before(line, at, "'", "'")) return name;
    if (auto name = quoted_before(line, at, "\u2018", "\u2019")) return name;
  }
  // cmd: "'node' is not recognized as an internal or external command,".
  if (const std::size_t at = line.find(" is not recognized as an internal or external command");
      at != std::string_view::npos)
    return quoted_before(line, at, "'", "'");
  return std::nullopt;
}

// Whether a line opens with an error's name and a colon, as Node, Python and most runtimes write
// it: "Error: Cannot find module 'x'", "TypeError: ...", "ModuleNotFoundError: ...".
bool names_an_error(std::string_view line) {
  const std::size_t colon = line.find(": ");
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view name = line.substr(0, colon);
  if (!name.ends_with("Error") && !name.ends_with("Exception")) return false;
  return name.find_first_of(" \t") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> missing_program_named(std::string_view error_text) {
  const auto lines = text_lines(error_text);
  // The complaint is among the last lines; cmd adds a second line after it.
  for (std::size_t i = lines.size(); i > 0 && i + 2 > lines.size(); --i)
    if (auto name = missing_in_line(lines[i - 1])) return name;
  return std::nullopt;
}

std::optional<std::string> interpreter_line(std::string_view leading_bytes) {
  if (!leading_bytes.starts_with("#!")) return std::nullopt;
  std::string_view line = leading_bytes.substr(2, leading_bytes.find('\n') - 2);
  const std::size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::nullopt;
  line.remove_prefix(begin);
  line = line.substr(0, line.find_first_of(" \t\r"));
  return std::string(line);
}

std::string server_failure_message(std::string_view name, const RunFailure& failure,
                                   const std::optional<std::string>& interpreter, unsigned timeout_seconds) {
  const std::string server = "The local server \"" + std::string(name) + "\" ";
  switch (failure.kind) {
    case RunFailureKind::timed_out:
      return server + "did not answer the connection check within " + std::to_string(timeout_seconds) + " seconds";
    case RunFailureKind::cannot_start:
      if (interpreter) return server + "cannot start: its interpreter \"" + *interpreter + "\" is missing";
      return server + "cannot start: " + failure.message();
    case RunFailureKind::input_write:
      return server + "stopped reading the connection check: " + failure.message();
    case RunFailureKind::wait_failed:
      return server + "could not be watched: " + failure.message();
    case RunFailureKind::exit_code:
      break;
  }
  if (auto program = missing_program_named(failure.error_text))
    return server + "cannot start: the program \"" + *program + "\" it runs is missing";
  const auto lines = text_lines(failure.error_text);
  if (lines.empty())
    return server + "ended with exit status " + std::to_string(failure.exit_code) + " before answering.";
  const std::size_t first = lines.size() > SERVER_ERROR_LINES ? lines.size() - SERVER_ERROR_LINES : 0;
  std::string quoted;
  // A stack trace ends in frames; the line that names the error comes before them.
  for (std::size_t i = first; i-- > 0;)
    if (names_an_error(lines[i])) {
      quoted.append(lines[i]).append("\n\u2026");
      break;
    }
  for (std::size_t i = first; i < lines.size(); ++i) quoted.append(quoted.empty() ? "" : "\n").append(lines[i]);
  return server + "ended before answering: " + quoted;
}

}  // namespace corvane
