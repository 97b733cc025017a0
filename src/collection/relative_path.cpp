#include "collection/relative_path.h"

namespace corvane {

Result<std::string> check_relative_path(std::string_view text) {
  // Every absolute form on either system begins with "/" (an empty first segment), a backslash
  // or a drive letter and colon, so the segment and character rules refuse them all.
  if (text.find_first_of("\\:") != std::string_view::npos) return fail(INVALID_FILE_PATH_MESSAGE);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('/', start);
    const std::string_view segment = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment.empty() || segment == "." || segment == "..") return fail(INVALID_FILE_PATH_MESSAGE);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(text);
}

}  // namespace corvane
