#include "platform/process.h"

#include "util/text.h"

namespace corvane {

Result<std::string> process_outcome(int exit_code, const std::string& out, const std::string& err) {
  std::string out_text = utf8_replace_invalid(out);
  if (exit_code == 0) return out_text;
  // A non-zero exit wins over any output: the message is the error text, else the output.
  std::string message = trim_unicode(utf8_replace_invalid(err));
  if (message.empty()) message = trim_unicode(out_text);
  return fail(std::move(message));
}

}  // namespace corvane
