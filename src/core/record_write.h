#pragma once
// The one way records reach the data directory: a temporary file beside the target and a
// replacing rename, so a reader finds the old complete file or the new one, never a part.
#include <filesystem>

#include "util/json.h"
#include "util/result.h"

namespace corvane {

// Writes `value` as record text (two blanks per level, sorted members, no final line break) to
// "record-{random_hex}.tmp" in the target's folder (made with its missing parents), flushes it
// to disk and renames it onto `target`, replacing it, in a way that has reached the disk when
// this returns. Failures: "Missing parent" for a target without a folder, else the system error
// text. A temporary file from a failed write or rename stays; nothing is ever deleted.
Result<void> write_json_atomically(const std::filesystem::path& target, const Json& value);

}  // namespace corvane
