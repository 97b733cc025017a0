/*
 * Saves a JSON value by writing a new file completely and only then putting it in the target's
 * place, stopping at the first failure.
 */
#include "core/record_write.h"

#include "core/clock.h"
#include "core/data_files.h"
#include "platform/files.h"
#include "platform/os.h"

namespace corvane {

namespace fs = std::filesystem;

Result<void> write_json_atomically(const fs::path& target, const Json& value) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return fail("Missing parent");
  if (auto made = os::create_directories(parent); !made) return made;

  // The random part keeps concurrent writers apart; the shared folder keeps the rename within one
  // directory.
  const fs::path temporary = parent / record_temporary_name(random_hex());
  const std::string text = record_text(value);
  {
    auto file = os::create_or_truncate_file(temporary);
    if (!file) return fail(file.error());
    if (auto written = file->write_all(text); !written) return written;
    // The rename must never expose a name whose data has not reached the disk yet.
    if (auto flushed = file->flush_to_disk(); !flushed) return flushed;
    // Closed before the rename, since Windows can refuse to rename an open file.
    if (auto closed = file->close(); !closed) return closed;
  }
  return os::replace_file_durably(temporary, target);
}

}  // namespace corvane
