#pragma once
// The rule for paths the kit and its archives name below a base folder.
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane {

inline constexpr const char* INVALID_FILE_PATH_MESSAGE = "Invalid collection file path";

// Accepts `text` when it has no backslash and no colon and every "/"-separated segment is
// non-empty and neither "." nor "..": so no absolute path (a leading "/", "\\" or drive letter),
// no empty text, no doubled or trailing "/". The accepted text is returned unchanged; anything
// else gives "Invalid collection file path".
Result<std::string> check_relative_path(std::string_view text);

}  // namespace corvane
