#include "platform/process.h"

#include "platform/os.h"
#include "platform/output_capture.h"
#include "util/text.h"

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

std::string failure_text(const StreamBytes& stream) {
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

RunOutcome<std::string> process_outcome(int exit_code, const StreamBytes& out, const StreamBytes& err) {
  if (exit_code == 0) return utf8_replace_invalid(out.head);
  // A non-zero exit wins over any output.
  RunFailure failure;
  failure.kind = RunFailureKind::exit_code;
  failure.exit_code = exit_code;
  failure.error_text = failure_text(err);
  failure.output_text = failure_text(out);
  return std::unexpected(std::move(failure));
}

Result<std::string> run_process(const RunRequest& request) {
  auto outcome = run_child_process(request);
  if (!outcome) return fail(outcome.error().message());
  return std::move(*outcome);
}

}  // namespace corvane
