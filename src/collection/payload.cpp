#include "collection/payload.h"

#include <algorithm>
#include <optional>

#include "collection/listed_files.h"
#include "collection/relative_path.h"
#include "platform/file_reader.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/sha256.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

}  // namespace

Result<VerifiedFiles> verify_payload(const fs::path& base_dir, const Json& tool) {
  auto payload = required_string(tool, "payload");
  if (!payload) return fail(payload.error());
  auto relative = check_relative_path(*payload);
  if (!relative) return fail(relative.error());
  const fs::path payload_dir = base_dir / os::path_from_text(*relative);

  if (!lists_files(tool)) return fail("Missing file checksums");

  VerifiedFiles verified;
  std::string buffer;
  std::optional<fs::path> canonical_dir;  // resolved once, when the first file needs it
  verified.reserve(listed_file_count(tool));
  auto checked = for_each_listed_file(tool, [&](const ListedFile& listed) -> Result<void> {
    auto listed_path = listed.path();
    if (!listed_path) return fail(listed_path.error());
    auto file_relative = check_relative_path(*listed_path);
    if (!file_relative) return fail(file_relative.error());
    const fs::path file = payload_dir / os::path_from_text(*file_relative);

    auto attributes = os::own_attributes(file);
    if (!attributes)
      return fail("Payload " + os::path_to_text(file) + " is unavailable: " + attributes.error());
    if (attributes->kind != os::FileKind::file) return fail("Collection payload contains an unsupported file");

    // A plain file can still be reached through a linked folder that points elsewhere.
    auto canonical_file = os::canonical_path(file);
    if (!canonical_file) return fail(canonical_file.error());
    if (!canonical_dir) {
      auto resolved = os::canonical_path(payload_dir);
      if (!resolved) return fail(resolved.error());
      canonical_dir = std::move(*resolved);
    }
    if (!os::path_begins_with(*canonical_file, *canonical_dir)) return fail("Payload escaped its directory");

    // One buffer for every file, as large as the largest: only one file is held at a time.
    if (auto read = os::read_file_into(file, buffer); !read) return fail(read.error());
    std::string digest = sha256_hex(buffer);
    // The expected digest is read only after the file was read and hashed.
    auto expected = listed.sha256();
    if (!expected) return fail(expected.error());
    if (digest != *expected) return fail(checksum_failed_message(*listed_path));

    verified.push_back(VerifiedFile{std::move(*listed_path), file.native(), std::move(digest), attributes->executable});
    return {};
  });
  if (!checked) return fail(checked.error());
  return verified;
}

std::string checksum_failed_message(std::string_view listed_path) {
  return "Checksum failed for " + std::string(listed_path) + ". Download the kit again.";
}

}  // namespace corvane
