#pragma once
// Verification of a tool's packaged files against the digests its manifest entry lists.
#include <filesystem>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvane {

// One listed file as it was read and checked.
struct VerifiedFile {
  std::string path;         // the manifest's "path", as written
  std::string bytes;        // the file's bytes, whose SHA-256 matched
  bool executable = false;  // the kit's file carried an execute bit (POSIX; never on Windows)
};

// In manifest order; a path listed twice is there twice.
using VerifiedFiles = std::vector<VerifiedFile>;

// Reads and checks every file the entry's "files" lists in the folder `base_dir` / "payload":
// each must be a plain file (not a folder, symbolic link or junction) whose canonical path lies
// inside the payload folder's, and whose SHA-256 equals its "sha256" exactly. Each file is read
// once; its checked bytes are the result, and nothing reads the kit again. The first failure
// gives its message; files present but not listed are ignored.
Result<VerifiedFiles> verify_payload(const std::filesystem::path& base_dir, const Json& tool);

}  // namespace corvane
