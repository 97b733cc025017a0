#pragma once
// Rules that are Windows' own, as plain functions so that they are tested on every platform.
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Splits a search path the way Windows reads PATH: entries separated by `separator`; a double
// quote starts or ends a stretch in which the separator is ordinary; the quotes are dropped;
// empty entries (doubled or trailing separators) are kept.
std::vector<std::string> split_search_path(std::string_view value, char separator = ';');

// One command line that the Microsoft C runtime splits back into exactly `program` and
// `arguments`: the program always in double quotes, each argument quoted when it is empty or
// holds a blank or tab, inner quotes escaped with the backslashes before them doubled.
std::string quote_command_line(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace corvane
