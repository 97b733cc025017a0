// The file services both platforms build from their own primitives.
#include "platform/files.h"

#include <system_error>

namespace corvane::os {

Result<void> write_file(const fs::path& path, std::string_view bytes, bool executable) {
  auto file = create_or_truncate_file(path, executable);
  if (!file) return fail(file.error());
  if (auto written = file->write_all(bytes); !written) return written;
  return file->close();
}

std::uint64_t tree_size_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code size_error;
    if (it->is_regular_file(size_error)) {
      const auto size = it->file_size(size_error);
      if (!size_error) total += size;
    }
  }
  return total;
}

}  // namespace corvane::os
