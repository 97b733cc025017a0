// The file services both platforms build from their own primitives.
#include "platform/files.h"

#include <string>
#include <system_error>
#include <vector>

#include "platform/os.h"
#include "platform/tree_removal.h"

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
  auto failed = [](const fs::path& where, const std::string& error) {
    return fail(path_to_text(where) + ": " + error);
  };
  // Depth first without recursion: each folder is listed once, when it is first reached, and
  // removed once everything listed in it is gone. Every entry is visited once, so the walk ends,
  // whatever appears meanwhile (a folder that is no longer empty ends it with the error).
  struct Pending {
    fs::path folder;
    bool listed = false;
  };
  std::vector<Pending> pending{{path, false}};
  std::uint64_t bytes = 0;
  while (!pending.empty()) {
    if (pending.back().listed) {
      const fs::path folder = std::move(pending.back().folder);
      pending.pop_back();
      if (auto removed = tree::remove_empty_folder(folder); !removed) return failed(folder, removed.error());
      continue;
    }
    pending.back().listed = true;
    const fs::path folder = pending.back().folder;
    auto entries = tree::list_entries(folder);
    if (!entries) return failed(folder, entries.error());
    for (tree::Entry& entry : *entries) {
      if (entry.kind == tree::Entry::Kind::folder) {
        pending.push_back({std::move(entry.path), false});
        continue;
      }
      if (auto removed = tree::remove_entry(entry); !removed) return failed(entry.path, removed.error());
      if (entry.kind == tree::Entry::Kind::file) bytes += entry.bytes;
    }
  }
  return bytes;
}

}  // namespace corvane::os
