/*
 * Turns a manifest entry into the list of files that may be copied, or into one message saying why
 * not. The payload folder's name passes the path rule, then check_file_digests walks the listed
 * digests and hands each match to a callback that collects it. A mismatch discards what was
 * collected, so a caller gets the whole list or none.
 */
#include "collection/payload.h"

#include "collection/file_digests.h"
#include "collection/listed_files.h"
#include "collection/relative_path.h"
#include "platform/os.h"

namespace corvane {
namespace fs = std::filesystem;

Result<VerifiedFiles> verify_payload(const fs::path& base_dir, const Json& tool) {
  auto payload = required_string(tool, "payload");
  if (!payload) return fail(payload.error());
  // Checked before the join: "../x" would climb out of `base_dir`, and an absolute path would
  // replace it.
  auto relative = check_relative_path(*payload);
  if (!relative) return fail(relative.error());
  const fs::path payload_dir = base_dir / os::path_from_text(*relative);

  if (!lists_files(tool)) return fail("Missing file checksums");

  VerifiedFiles verified;
  verified.reserve(listed_file_count(tool));
  DigestCheck check;
  check.plain_files = true;
  check.matched = [&](MatchedFile&& file) {
    verified.push_back(VerifiedFile{file.path, file.file.native(), std::move(file.sha256), file.executable});
  };
  const auto mismatch = check_file_digests(payload_dir, manifest_digests(tool), check);
  if (!mismatch) return verified;
  switch (mismatch->fault) {
    case DigestFault::missing:
    case DigestFault::unavailable:
      return fail("Payload " + os::path_to_text(mismatch->file) + " is unavailable: " + mismatch->error);
    case DigestFault::not_plain:
      return fail("Collection payload contains an unsupported file");
    case DigestFault::outside_root:
      return fail("Payload escaped its directory");
    case DigestFault::differs:
      return fail(checksum_failed_message(mismatch->path));
    // Here the error text is already the whole message, so both cases leave the switch for the
    // plain return below.
    case DigestFault::listing:
    case DigestFault::unreadable:
      break;
  }
  return fail(mismatch->error);
}

std::string checksum_failed_message(std::string_view listed_path) {
  return "Checksum failed for " + std::string(listed_path) + ". Download the kit again.";
}

}  // namespace corvane
