#pragma once
// The tool ids a job request names (check_selection judges them).
#include <string>
#include <vector>

#include "util/json.h"

namespace corvane {

// The string elements of the body's "ids" array, in order, duplicates kept; other elements are
// skipped. Empty when the body is not an object or "ids" is missing or not an array.
std::vector<std::string> parse_selection(const Json& body);

}  // namespace corvane
