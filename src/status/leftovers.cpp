/*
 * Scans the data directory and four of its folders, one level deep, and keeps the entries whose
 * names match the patterns for that folder. The name alone decides; contents are read just to
 * measure size.
 */
#include "status/leftovers.h"

#include <algorithm>

#include "core/data_files.h"
#include "platform/files.h"
#include "platform/os.h"

namespace corvane {

bool is_leftover(const std::string& name, const std::string& folder) {
  if (folder == PACKAGES_FOLDER || folder == DOWNLOADS_FOLDER) return is_staging_name(name) || is_set_aside_name(name);
  // The lock's temporaries count only in the data directory itself, where the lock record is
  // written.
  if (folder.empty() && is_lock_record_temporary_name(name)) return true;
  return is_record_temporary_name(name);
}

std::vector<Leftover> find_leftovers(const std::filesystem::path& data_dir) {
  std::vector<Leftover> found;
  for (const std::string folder : {"", PACKAGES_FOLDER, DOWNLOADS_FOLDER, TRANSACTIONS_FOLDER, RECOVERY_FOLDER}) {
    const auto where = folder.empty() ? data_dir : data_dir / folder;
    for (const auto& path : os::list_directory(where)) {
      const std::string name = os::path_to_text(path.filename());
      if (!is_leftover(name, folder)) continue;
      // Stays 0 for a file that cannot be read, which is still listed.
      std::uint64_t bytes = 0;
      if (os::is_directory(path)) bytes = os::tree_size_bytes(path);
      else if (auto bytes_read = os::read_file(path)) bytes = bytes_read->size();
      found.push_back({folder.empty() ? name : folder + "/" + name, path, bytes});
    }
  }
  std::ranges::sort(found, {}, &Leftover::name);
  return found;
}

}  // namespace corvane
