#pragma once
// The steps of remove_tree (files.h) that each platform implements; the walk over them is written
// once in files.cpp. Internal to the platform layer. Each step works on names of any length and
// never follows a link; none goes through the fault-injection seam. Safe from several threads.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "util/result.h"

namespace corvane::os::tree {

struct Entry {
  std::filesystem::path path;
  // A link is any entry the walk must not enter: a symbolic link on POSIX, any reparse point
  // (symbolic link, junction, mount point) on Windows.
  enum class Kind { file, folder, link } kind = Kind::file;
  bool folder_link = false;  // a link that the system removes as a folder (Windows directory reparse points)
  std::uint64_t bytes = 0;   // a plain file's size
};

// The entries of `folder` ("." and ".." excluded), read completely before any is removed.
// Failure: the system error text.
Result<std::vector<Entry>> list_entries(const std::filesystem::path& folder);

// Removes one file or link (the link itself), read-only or not. Failure: the system error text.
Result<void> remove_entry(const Entry& entry);

// Removes an empty folder, read-only or not. Failure: the system error text.
Result<void> remove_empty_folder(const std::filesystem::path& folder);

}  // namespace corvane::os::tree
