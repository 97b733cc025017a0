#pragma once
// The one check of a set of listed files against their SHA-256 digests: the kit's payload before
// it is copied, a package copy against the verified files, an installed plugin folder against the
// kit. Each caller turns the typed result into its own message. Reads only; safe from several
// threads (each call keeps its own buffer).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace corvane {

// One file as its list gives it: its place below the root ("/" between parts, checked with
// check_relative_path before it is used) and the digest it must have. The digest is looked at
// only after the file was read and hashed, so a list that lacks it reports the file's own fault
// first.
struct ListedDigest {
  std::string path;
  Result<std::string> sha256;
};

// A list of files: calls `each` with every file in order and gives back the first failure, either
// `each`'s or its own (a list that cannot be read: "Missing path", ...).
using DigestList = std::function<Result<void>(const std::function<Result<void>(const ListedDigest&)>& each)>;

// The tool's manifest listing ("files", either form; "Missing file checksums" when it lists
// none). With `under`, only the files whose listed path begins with it, their place being the
// rest of the path. The tool must outlive the list.
DigestList manifest_digests(const Json& tool, std::string_view under = {});

enum class DigestFault {
  listing,       // the list itself is wrong: `error` is its message
  missing,       // nothing at the file's place while the root folder is there
  unavailable,   // (plain files only) what is at the place could not be looked at
  not_plain,     // (plain files only) a folder, symbolic link, junction or other non-file
  outside_root,  // (plain files only) the file resolves to a place outside the root
  unreadable,    // it could not be read (the root itself may be gone)
  differs,       // it was read whole; its SHA-256 is not the listed one
};

struct DigestMismatch {
  DigestFault fault = DigestFault::listing;
  std::string path;            // as listed (the part below the root); empty for some listing faults
  std::filesystem::path file;  // root / path; empty for listing faults
  std::string error;           // the system's error text (missing, unavailable, unreadable) or the list's
};

// A file found with its listed digest.
struct MatchedFile {
  const std::string& path;
  const std::filesystem::path& file;
  std::string sha256;
  bool executable = false;  // the file carries an execute bit (POSIX; known with plain_files only)
};

struct DigestCheck {
  // Each file must be a plain file (not a folder, symbolic link or junction) whose resolved path
  // lies inside the root's: for files taken from outside setup (the kit, a download).
  bool plain_files = false;
  // Called for each file found with its digest, in the list's order.
  std::function<void(MatchedFile&&)> matched;
};

// Checks each listed file below `root` in order, one file's bytes held at a time, and stops at
// the first fault, which it gives; none when every file has its digest. Files present but not
// listed are not looked at.
std::optional<DigestMismatch> check_file_digests(const std::filesystem::path& root, const DigestList& files,
                                                 const DigestCheck& check = {});

}  // namespace corvane
