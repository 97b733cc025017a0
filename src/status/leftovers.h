#pragma once
// What runs leave behind in the data directory that no later run uses: staging folders and
// set-aside ("damaged-") package copies and download caches, temporary record files, and the
// lock's temporaries, each recognised by the name its writer gives it (core/data_files.h). The
// support report lists them with their sizes; a purge removes them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane {

struct Leftover {
  std::string name;             // relative to the data directory, "/" between parts
  std::filesystem::path path;   // the full path
  std::uint64_t bytes = 0;      // what its files hold
};

// Whether `name` in `folder` ("" for the data directory itself, "packages", "downloads",
// "transactions" or "recovery") is a leftover. Pure.
bool is_leftover(const std::string& name, const std::string& folder);

// The leftovers in `data_dir`, sorted by name. Reads only names and sizes.
std::vector<Leftover> find_leftovers(const std::filesystem::path& data_dir);

}  // namespace corvane
