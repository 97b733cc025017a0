/*
 * Reads a file and hands its bytes to parse_json, returning whichever step's failure comes first.
 */
#include "core/json_file.h"

#include "platform/os.h"

namespace corvane {

Result<Json> read_json_file(const std::filesystem::path& path) {
  auto bytes = os::read_file(path);
  if (!bytes) return fail(os::path_to_text(path) + ": " + bytes.error());
  return parse_json(*bytes);
}

}  // namespace corvane
