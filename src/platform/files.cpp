// The file services both platforms build from their own primitives.
#include "platform/files.h"

namespace corvane::os {

Result<void> write_file(const fs::path& path, std::string_view bytes, bool executable) {
  auto file = create_or_truncate_file(path, executable);
  if (!file) return fail(file.error());
  if (auto written = file->write_all(bytes); !written) return written;
  return file->close();
}

}  // namespace corvane::os
