#include "platform/process.h"

#include "platform/os.h"
#include "platform/output_capture.h"
#include "util/text.h"

#include <cctype>
#include <utility>

namespace corvane {

std::string RunFailure::message() const {
  switch (kind) {
    case RunFailureKind::cannot_start:
      return "Cannot start " + program + ": " + system_error;
    case RunFailureKind::input_write:
    case RunFailureKind::wait_failed:
      return system_error;
    case RunFailureKind::timed_out:
      return TIMEOUT_MESSAGE;
    case RunFailureKind::exit_code:
      break;
  }
  return error_text.empty() ? output_text : error_text;
}

namespace {

// The end of `text` within `budget` bytes, never beginning inside a character.
std::string_view end_within(std::string_view text, std::size_t budget) {
  std::size_t start = text.size() > budget ? text.size() - budget : 0;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

bool names_an_error(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  constexpr std::string_view prefix = "error:";
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  return true;
}

// Where the line that names the error lies in `text`: the first line that begins with "Error:"
// (any letter case), else the last non-empty line. Gives its start and end offsets.
std::pair<std::size_t, std::size_t> error_line(std::string_view text) {
  std::pair<std::size_t, std::size_t> last{0, 0};
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (names_an_error(line)) return {start, end};
    if (!trim_unicode(line).empty()) last = {start, end};
    start = end + 1;
  }
  return last;
}

// failure_text with the line that names the error first.
std::string error_first_text(const StreamBytes& stream) {
  // Past the head only the tail's end is known.
  const std::string_view raw = stream.overflowed() ? std::string_view(stream.tail) : std::string_view(stream.head);
  // The line that says what went wrong comes first, often after warnings or before a backtrace;
  // it is looked for in all that was kept, and the rest follows in its order.
  const auto [line_start, line_end] = error_line(raw);
  const std::string line = trim_unicode(utf8_replace_invalid(raw.substr(line_start, line_end - line_start)));
  const std::string_view before = raw.substr(0, line_start);
  const std::string_view after = line_end < raw.size() ? raw.substr(line_end + 1) : std::string_view();
  // Only the rest's end can be shown: a long head is cut the same way before decoding. What comes
  // before the line ends with its line feed already.
  std::string rest_bytes;
  if (after.size() < 2 * MAX_FAILURE_TEXT_BYTES) {
    rest_bytes = before.substr(before.size() > 2 * MAX_FAILURE_TEXT_BYTES ? before.size() - 2 * MAX_FAILURE_TEXT_BYTES : 0);
  }
  rest_bytes += after.substr(after.size() > 2 * MAX_FAILURE_TEXT_BYTES ? after.size() - 2 * MAX_FAILURE_TEXT_BYTES : 0);
  const std::string rest = trim_unicode(utf8_replace_invalid(rest_bytes));
  const bool whole = !stream.overflowed() && before.size() + after.size() < 2 * MAX_FAILURE_TEXT_BYTES;
  if (whole && line.size() + (rest.empty() ? 0 : rest.size() + 1) <= MAX_FAILURE_TEXT_BYTES)
    return rest.empty() ? line : line + "\n" + rest;

  // Too long: the line's end within the cap, then as much of the rest's end as still fits, after
  // "[N earlier bytes cut] " with how many bytes of the stream are not shown.
  const std::string_view shown_line = end_within(line, MAX_FAILURE_TEXT_BYTES);
  const std::size_t budget =
      shown_line.size() + 1 < MAX_FAILURE_TEXT_BYTES ? MAX_FAILURE_TEXT_BYTES - shown_line.size() - 1 : 0;
  const std::string_view shown_rest = rest.empty() ? std::string_view() : end_within(rest, budget);
  const std::uint64_t shown = shown_line.size() + shown_rest.size();
  const std::uint64_t cut = stream.total > shown ? stream.total - shown : 0;
  // Appended piece by piece: GCC 12 warns falsely on `"[" + std::to_string(...)` here.
  std::string note = "[";
  note += std::to_string(cut);
  note += " earlier bytes cut] ";
  if (shown_rest.empty()) return note + std::string(shown_line);
  std::string result(shown_line);
  result += "\n";
  result += note;
  result += shown_rest;
  return result;
}

}  // namespace

std::string failure_text(const StreamBytes& stream, bool error_line_first) {
  if (error_line_first) return error_first_text(stream);
  // Past the head only the tail's end is known; a long head is cut the same way.
  std::string_view raw = stream.overflowed() ? std::string_view(stream.tail) : std::string_view(stream.head);
  if (raw.size() > 2 * MAX_FAILURE_TEXT_BYTES) raw.remove_prefix(raw.size() - 2 * MAX_FAILURE_TEXT_BYTES);
  std::string text = trim_unicode(utf8_replace_invalid(raw));
  std::size_t start = text.size() > MAX_FAILURE_TEXT_BYTES ? text.size() - MAX_FAILURE_TEXT_BYTES : 0;
  // Never begin inside a character: skip UTF-8 continuation bytes.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  if (start == 0 && !stream.overflowed()) return text;
  text.erase(0, start);
  const std::uint64_t shown = text.size();
  const std::uint64_t cut = stream.total > shown ? stream.total - shown : 0;
  // Appended piece by piece: GCC 12 warns falsely on `"[" + std::to_string(...)` here.
  std::string note = "[";
  note += std::to_string(cut);
  note += " earlier bytes cut] ";
  note += text;
  return note;
}

std::unexpected<RunFailure> run_failure(RunFailureKind kind, const std::filesystem::path& program,
                                        std::string system_error) {
  RunFailure failure;
  failure.kind = kind;
  failure.system_error = std::move(system_error);
  failure.program = os::path_to_text(program);
  return std::unexpected(std::move(failure));
}

RunOutcome<std::string> process_outcome(int exit_code, const StreamBytes& out, const StreamBytes& err,
                                        bool error_line_first) {
  if (exit_code == 0) return utf8_replace_invalid(out.head);
  // A non-zero exit wins over any output.
  RunFailure failure;
  failure.kind = RunFailureKind::exit_code;
  failure.exit_code = exit_code;
  failure.error_text = failure_text(err, error_line_first);
  failure.output_text = failure_text(out, error_line_first);
  return std::unexpected(std::move(failure));
}

Result<std::string> run_process(const RunRequest& request) {
  auto outcome = run_child_process(request);
  if (!outcome) return fail(outcome.error().message());
  return std::move(*outcome);
}

}  // namespace corvane
