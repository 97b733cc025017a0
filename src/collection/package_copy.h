#pragma once
// The managed copy of a tool's package in the data directory: the folder the host is given.
#include <filesystem>
#include <string>
#include <string_view>

#include "collection/payload.h"
#include "core/data_files.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane {

inline constexpr const char* MODIFIED_PACKAGE_MESSAGE =
    "An existing managed package was modified; it was preserved. Choose a clean kit or contact support.";

// The folder name of tool `id`'s copy of the package with this version and content digest:
// "{id}-{version}-{first 12 characters of content_sha256}" (a shorter digest, never in a verified
// kit, whole), whatever characters the version holds. The kit builder names copies by the same
// rule (tools/kit/build_kit.py, copy_folder_name). Pure.
std::string package_copy_name(std::string_view id, std::string_view version, std::string_view content_sha256);

// Makes sure `data_dir`/packages/package_copy_name(id, version, contentSha256) holds `files`:
// an existing folder is reused when every listed file has its verified digest. When one differs
// or cannot be read, a folder marked finished (COMPLETE_COPY_SUFFIX) was changed by someone: it
// is refused and left as it is (MODIFIED_PACKAGE_MESSAGE, or the read's system error text); one
// without the mark was cut short before it was finished, and is renamed aside to
// "damaged-{name}-{random}" (never deleted) and built again. A new copy is made file by file in
// a new staging folder (each read once, written with those same bytes and checked against its
// verified digest), flushed to disk once as a whole, renamed into place and then marked
// finished. When the package folder came into being meanwhile (another setup process preparing
// the same package), it is used if every listed file has its verified digest. A failure, a
// source file that no longer has its digest included ("Checksum failed for {path}. Download the
// kit again."), leaves the staging folder behind. On POSIX a file keeps the execute bit its kit
// file had. At most one file's bytes are held at a time. Gives the package folder's full path.
Result<std::filesystem::path> ensure_package_copy(const std::filesystem::path& data_dir, const Json& tool,
                                                  std::string_view id, const VerifiedFiles& files);

// The folder of the tool's copy for this kit: `data_dir`/packages/{id}-{version}-{first 12 of
// contentSha256}, whether it exists or not. Fails only on an entry without those members. Pure.
Result<std::filesystem::path> package_copy_folder(const std::filesystem::path& data_dir, const Json& tool,
                                                  std::string_view id);

enum class CopyCondition {
  intact,   // every listed file is there with its verified digest
  missing,  // no folder
  damaged,  // a listed file is missing, differs or cannot be read
};

// Compares the copy in `package_dir` with the verified digests, one file at a time; writes
// nothing. Files present but not listed are not looked at.
CopyCondition inspect_package_copy(const std::filesystem::path& package_dir, const VerifiedFiles& files);

// Builds the tool's copy again: the new copy is made in a staging folder as ensure_package_copy
// makes one; then the existing folder, finished or not, is renamed aside to
// "damaged-{name}-{random}" (never deleted), the new one renamed into its place and marked
// finished. The one way a finished copy that differs is replaced; only a repair asks for it. A
// failure while building leaves the existing folder as it was (and the staging folder behind).
Result<std::filesystem::path> rebuild_package_copy(const std::filesystem::path& data_dir, const Json& tool,
                                                   std::string_view id, const VerifiedFiles& files);

}  // namespace corvane
