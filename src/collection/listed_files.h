#pragma once
// A tool's listed files, its manifest entry's "files": every package path with its SHA-256.
// A kit's manifest can list tens of thousands of files; as a general JSON tree each costs several
// hundred bytes, so the loaded manifest holds them in a compact form instead: one binary value in
// place of the array (see compact_listed_files). Every reader goes through this header and reads
// either form the same way. Safe from several threads for concurrent readers of one tool.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvane {

// Builds the compact form of one "files" array, one entry at a time.
class CompactFilesBuilder {
 public:
  // Adds `entry` when it is an object whose "path" is text (no longer than 65,535 bytes) and whose
  // "sha256" is 64 lowercase hexadecimal digits, and answers true; answers false and adds nothing
  // otherwise (such a list is kept as its JSON array, with its errors where they were).
  bool add(const Json& entry);
  // The compact value, to be held as the tool's "files". Leaves the builder empty.
  Json finish();

 private:
  std::vector<std::uint8_t> bytes_;
};

// One listed file, read from either form.
class ListedFile {
 public:
  // The "path" and "sha256" texts, or "Missing path" / "Missing sha256" as required_string says
  // (only a JSON array entry can lack one).
  Result<std::string> path() const;
  Result<std::string> sha256() const;

 private:
  friend Result<void> for_each_listed_file(const Json&, const std::function<Result<void>(const ListedFile&)>&);
  const Json* entry_ = nullptr;  // the JSON array's entry, or null for the compact form
  std::string_view path_;
  std::string_view sha256_;  // the compact form's 32 digest bytes
};

// Whether the tool lists its files: "files" is an array or the compact form.
bool lists_files(const Json& tool);

// The number of listed files; 0 when the tool lists none.
std::size_t listed_file_count(const Json& tool);

// Calls `visit` with each listed file in the manifest's order and stops at the first failure,
// which it returns. A tool that lists no files (lists_files false) visits nothing.
Result<void> for_each_listed_file(const Json& tool, const std::function<Result<void>(const ListedFile&)>& visit);

// Whether `value` is the compact form.
bool is_compact_listed_files(const Json& value);

}  // namespace corvane
