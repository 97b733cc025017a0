#include "collection/file_digests.h"

#include "collection/listed_files.h"
#include "collection/relative_path.h"
#include "platform/file_reader.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/sha256.h"

namespace corvane {

namespace fs = std::filesystem;

DigestList manifest_digests(const Json& tool, std::string_view under) {
  return [&tool, under = std::string(under)](const std::function<Result<void>(const ListedDigest&)>& each) -> Result<void> {
    if (!lists_files(tool)) return fail("Missing file checksums");
    return for_each_listed_file(tool, [&](const ListedFile& listed) -> Result<void> {
      auto path = listed.path();
      if (!path) return fail(path.error());
      if (!path->starts_with(under)) return {};
      return each(ListedDigest{path->substr(under.size()), listed.sha256()});
    });
  };
}

std::optional<DigestMismatch> check_file_digests(const fs::path& root, const DigestList& files, const DigestCheck& check) {
  std::optional<DigestMismatch> found;
  std::string buffer;                     // one for every file, as large as the largest
  std::optional<fs::path> canonical_root;  // resolved once, when the first file needs it
  auto stop = [&](DigestFault fault, const std::string& path, const fs::path& file, std::string error) -> Result<void> {
    found = DigestMismatch{fault, path, file, std::move(error)};
    return fail(found->error);
  };
  // Gone from a root that is there, as opposed to a place that could not be reached.
  auto absent = [&](const fs::path& file) { return !os::exists(file) && os::is_directory(root); };

  auto walked = files([&](const ListedDigest& listed) -> Result<void> {
    auto relative = check_relative_path(listed.path);
    if (!relative) return stop(DigestFault::listing, listed.path, {}, relative.error());
    const fs::path file = root / os::path_from_text(*relative);

    bool executable = false;
    if (check.plain_files) {
      auto attributes = os::own_attributes(file);
      if (!attributes)
        return stop(absent(file) ? DigestFault::missing : DigestFault::unavailable, listed.path, file, attributes.error());
      if (attributes->kind != os::FileKind::file) return stop(DigestFault::not_plain, listed.path, file, {});
      executable = attributes->executable;
      // A plain file can still be reached through a linked folder that points elsewhere.
      auto canonical_file = os::canonical_path(file);
      if (!canonical_file) return stop(DigestFault::unreadable, listed.path, file, canonical_file.error());
      if (!canonical_root) {
        auto resolved = os::canonical_path(root);
        if (!resolved) return stop(DigestFault::unreadable, listed.path, file, resolved.error());
        canonical_root = std::move(*resolved);
      }
      if (!os::path_begins_with(*canonical_file, *canonical_root))
        return stop(DigestFault::outside_root, listed.path, file, {});
    }

    // A plain file was there a moment ago: failing to read it now is not its absence.
    if (auto read = os::read_file_into(file, buffer); !read)
      return stop(!check.plain_files && absent(file) ? DigestFault::missing : DigestFault::unreadable, listed.path, file,
                  read.error());
    std::string digest = sha256_hex(buffer);
    if (!listed.sha256) return stop(DigestFault::listing, listed.path, file, listed.sha256.error());
    if (digest != *listed.sha256) return stop(DigestFault::differs, listed.path, file, {});
    if (check.matched) check.matched(MatchedFile{listed.path, file, std::move(digest), executable});
    return {};
  });
  if (found) return found;
  if (!walked) return DigestMismatch{DigestFault::listing, {}, {}, walked.error()};
  return std::nullopt;
}

}  // namespace corvane
