#pragma once
// Finding and deleting a tool's package copies ("packages/{id}-{version}-{digest}" in the data
// directory) once the host no longer uses them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Whether `name` is the folder name of a package copy of tool `id`: "{id}-{version}-" followed by
// 12 lowercase hexadecimal digits, the version non-empty and without "-" (so that tool "a" never
// claims the copies of tool "a-b"). Pure.
bool is_package_copy_of(std::string_view name, std::string_view id);

// Whether `root` (a marketplace folder as the host reports it) is one of tool `id`'s package
// copies in `data_dir`: its folder is `data_dir`/packages (compared after resolving links when
// both exist) and its name passes is_package_copy_of.
bool is_own_package_copy(const std::filesystem::path& data_dir, std::string_view id, const std::string& root);

struct CopyCleanup {
  std::uint64_t freed_bytes = 0;
  std::vector<std::string> failures;  // "{folder}: {error}" for each copy that could not go
};

// Deletes every finished package copy of `id` in `data_dir`/packages whose folder is none of
// `in_use` (every folder the host uses: installed entries' and registered marketplaces' roots, see
// roots_in_use), each with its finished mark beside it (the mark first), and any such mark whose
// copy is already gone. A copy without its mark is left alone: it may be one another setup is
// placing. Call it with the installation lock held: a copy is deleted only while no other setup can
// register it. Never fails as a whole.
CopyCleanup delete_unused_copies(const std::filesystem::path& data_dir, std::string_view id,
                                 const std::vector<std::string>& in_use);

// "{n} bytes", "{n} KB" or "{n.n} MB" (decimal units) for a size shown to a person. Pure.
std::string size_text(std::uint64_t bytes);

}  // namespace corvane
