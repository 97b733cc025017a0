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

Result<std::uint64_t> remove_tree(const fs::path& path) {
  auto attributes = own_attributes(path);
  if (!attributes) return fail(attributes.error());
  if (attributes->kind != FileKind::directory) return fail("Not a folder");
  std::error_code error;
  std::uint64_t bytes = 0;
  // The iterator does not follow links to folders by default; a link's own size is not counted.
  for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    std::error_code size_error;
    if (it->is_regular_file(size_error) && !it->is_symlink(size_error)) bytes += it->file_size(size_error);
  }
  fs::remove_all(path, error);
  if (error) return fail(error.message());
  return bytes;
}

}  // namespace corvane::os
