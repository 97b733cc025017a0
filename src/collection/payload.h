#pragma once
// Verification of a tool's packaged files against the digests its manifest entry lists.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvane {

// One listed file as it was read and checked. Only its place and digest are kept, never its
// bytes, so that a package of any size is held one file at a time.
struct VerifiedFile {
  std::string path;                // the manifest's "path", as written
  // The checked file (in the kit or the download cache), as the system's path text: a path
  // object would also keep each of its parts, several times the memory over thousands of files.
  std::filesystem::path::string_type source;
  std::string sha256;              // its digest, equal to the listed one
  bool executable = false;         // the kit's file carried an execute bit (POSIX; never on Windows)
};

// In manifest order; a path listed twice is there twice.
using VerifiedFiles = std::vector<VerifiedFile>;

// Reads and checks every file the entry's "files" lists in the folder `base_dir` / "payload":
// each must be a plain file (not a folder, symbolic link or junction) whose canonical path lies
// inside the payload folder's, and whose SHA-256 equals its "sha256" exactly. Files are read one
// at a time and not kept; whoever copies them checks the bytes it copies against the same digest
// (ensure_package_copy). The first failure gives its message; files present but not listed are
// ignored.
Result<VerifiedFiles> verify_payload(const std::filesystem::path& base_dir, const Json& tool);

// The message for a file whose bytes do not have the listed digest.
std::string checksum_failed_message(std::string_view listed_path);

}  // namespace corvane
