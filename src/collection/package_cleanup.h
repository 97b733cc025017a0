#pragma once
// Finding and deleting a tool's package copies ("packages/{id}-{version}-{digest}" in the data
// directory) once the host no longer uses them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Whether `name`, a folder name in the packages folder `packages`, is one of tool `id`'s package
// copies (package_copy_name of any version and digest). Its form must fit: "{id}-{version}-" and
// then 12 lowercase hexadecimal digits, the version non-empty. A version without "-" settles it,
// since no other tool's copy can carry that name (tool "a-b"'s "a-b-1-…" would give tool "a" the
// version "b-1"). A version holding "-" could also be another tool's version, so the copy itself
// says: its plugins/{id}/.codex-plugin/plugin.json, written by the kit builder, names tool `id`
// and exactly that version. Without that file (a copy cut short, damaged or already deleted) such
// a folder is not claimed and stays. Reads at most that one file; safe from several threads.
bool is_package_copy_of(std::string_view name, std::string_view id, const std::filesystem::path& packages);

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
// placing. Call it with the install lock held: a copy is deleted only while no other setup can
// register it. Never fails as a whole.
CopyCleanup delete_unused_copies(const std::filesystem::path& data_dir, std::string_view id,
                                 const std::vector<std::string>& in_use);

// "{n} bytes", "{n} KB" or "{n.n} MB" (decimal units) for a size shown to a person. Pure.
std::string size_text(std::uint64_t bytes);

}  // namespace corvane
