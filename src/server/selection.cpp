/*
 * Malformed input is dropped rather than reported, so a caller cannot tell a bad "ids" from an
 * empty array.
 */
#include "server/selection.h"

namespace corvane {

std::vector<std::string> parse_selection(const Json& body) {
  std::vector<std::string> selection;
  const Json& ids = member(body, "ids");
  if (!ids.is_array()) return selection;
  for (const Json& id : ids)
    if (id.is_string()) selection.push_back(id.get<std::string>());
  return selection;
}

}  // namespace corvane
