#include "collection/package_cleanup.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "collection/package_copy.h"
#include "core/data_files.h"
#include "platform/files.h"
#include "platform/os.h"
#include "util/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t COPY_DIGEST_LENGTH = 12;

// The folder compared by its resolved path when it exists, else as written.
fs::path comparable_folder(const fs::path& folder) {
  auto resolved = os::canonical_path(folder);
  return resolved ? *resolved : folder.lexically_normal();
}

bool same_folder(const fs::path& a, const fs::path& b) { return comparable_folder(a) == comparable_folder(b); }

// The version the copy's own plugin description gives for tool `id`, or none when it cannot be
// read or names another plugin.
std::optional<std::string> copy_plugin_version(const fs::path& copy, std::string_view id) {
  const std::string id_text(id);
  auto bytes = os::read_file(copy / "plugins" / os::path_from_text(id_text) / ".codex-plugin" / "plugin.json");
  if (!bytes) return std::nullopt;
  auto plugin = parse_json(*bytes);
  if (!plugin || !plugin->is_object()) return std::nullopt;
  const Json& name = member(*plugin, "name");
  const Json& version = member(*plugin, "version");
  if (!name.is_string() || name.get<std::string>() != id_text || !version.is_string()) return std::nullopt;
  return version.get<std::string>();
}

}  // namespace

bool is_package_copy_of(std::string_view name, std::string_view id, const fs::path& packages) {
  if (id.empty() || name.size() < id.size() + 2 + COPY_DIGEST_LENGTH) return false;
  if (!name.starts_with(id) || name[id.size()] != '-') return false;
  const std::string_view digest = name.substr(name.size() - COPY_DIGEST_LENGTH);
  if (!std::ranges::all_of(digest, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return false;
  if (name[name.size() - COPY_DIGEST_LENGTH - 1] != '-') return false;
  const std::string_view version =
      name.substr(id.size() + 1, name.size() - id.size() - 2 - COPY_DIGEST_LENGTH);
  if (version.empty()) return false;
  if (version.find('-') == std::string_view::npos) return true;
  return copy_plugin_version(packages / os::path_from_text(std::string(name)), id) == version;
}

bool is_own_package_copy(const fs::path& data_dir, std::string_view id, const std::string& root) {
  const fs::path folder = os::path_from_text(root);
  const fs::path packages = packages_dir(data_dir);
  if (!is_package_copy_of(os::name_text(folder), id, packages)) return false;
  return same_folder(folder.parent_path(), packages);
}

CopyCleanup delete_unused_copies(const fs::path& data_dir, std::string_view id, const std::vector<std::string>& in_use) {
  CopyCleanup cleanup;
  for (const fs::path& entry : os::list_directory(packages_dir(data_dir))) {
    // A copy's finished mark sits beside it ("{copy}.complete") and goes with it.
    std::string name = os::name_text(entry);
    const bool mark = name.ends_with(COMPLETE_COPY_SUFFIX);
    if (mark) name.resize(name.size() - std::string_view(COMPLETE_COPY_SUFFIX).size());
    if (!is_package_copy_of(name, id, packages_dir(data_dir))) continue;
    const fs::path copy = entry.parent_path() / os::path_from_text(name);
    const fs::path copy_mark = os::path_from_text(os::path_to_text(copy) + COMPLETE_COPY_SUFFIX);
    // Each copy is handled once, from its folder; a mark alone only when its copy is gone.
    if (mark && os::exists(copy)) continue;
    const bool used = std::ranges::any_of(in_use, [&](const std::string& root) {
      return same_folder(os::path_from_text(root), copy);
    });
    if (used) continue;
    // A copy without its mark is not finished: another setup may be placing it right now (the
    // mark follows the rename), or a deletion was cut short. It is never deleted here; an
    // install of that package sets a cut-short one aside and builds it again.
    if (!mark && !os::exists(copy_mark)) continue;
    // The mark goes first, so a deletion cut short leaves a copy not marked finished, which the
    // next install sets aside and builds again. A mark whose copy is already gone just goes.
    if (auto removed = os::remove_file(copy_mark); !removed && os::exists(copy_mark)) {
      cleanup.failures.push_back(os::name_text(copy_mark) + ": " + removed.error());
      continue;
    }
    if (mark) continue;
    auto freed = os::remove_tree(copy);
    if (freed) cleanup.freed_bytes += *freed;
    else cleanup.failures.push_back(os::name_text(copy) + ": " + freed.error());
  }
  return cleanup;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  if (bytes < 1000 * 1000) return std::to_string(bytes / 1000) + " KB";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace corvane
