#include "status/leftovers.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/os.h"

namespace corvane {

bool is_leftover(const std::string& name, const std::string& folder) {
  if (folder == "packages" || folder == "downloads") return name.starts_with("staging-") || name.starts_with("damaged-");
  if (folder.empty() && name.starts_with("host-write-") && name.ends_with(".tmp")) return true;
  return (name.starts_with("record-") || name.starts_with("receipt-")) && name.ends_with(".tmp");
}

std::vector<Leftover> find_leftovers(const std::filesystem::path& data_dir) {
  std::vector<Leftover> found;
  for (const std::string folder : {"", "packages", "downloads", "transactions", "recovery"}) {
    const auto where = folder.empty() ? data_dir : data_dir / folder;
    for (const auto& path : os::list_directory(where)) {
      const std::string name = os::path_to_text(path.filename());
      if (!is_leftover(name, folder)) continue;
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
