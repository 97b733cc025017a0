/*
 * Decides whether an earlier marketplace may be replaced, through checks that stop at the first
 * failure. Each rests on the one before: the root must be known before a catalog is sought below
 * it, and the catalog must parse before its plugins are counted.
 */
#include "install/marketplace_catalog.h"

#include "core/json_file.h"
#include "platform/os.h"

namespace corvane {

Result<void> check_previous_marketplace(const Json& previous_entry,
                                        const std::optional<std::string>& previous_root,
                                        const Json& tool) {
  if (!previous_root)
    return fail("Existing source has no recoverable local marketplace root; preserved for review");
  if (!json_equal(member(member(previous_entry, "marketplaceSource"), "sourceType"), Json("local")))
    return fail("Existing marketplace is managed remotely; update it through its owner.");

  const auto root = os::path_from_text(*previous_root);
  std::optional<std::filesystem::path> catalog;
  for (const char* place : {".agents/plugins/marketplace.json", "marketplace.json"}) {
    if (os::is_file(root / place)) {
      catalog = root / place;
      break;
    }
  }
  if (!catalog) return fail("Previous marketplace catalog is unavailable; preserved");

  auto document = read_json_file(*catalog);
  if (!document) return fail(document.error());
  const Json& plugins = member(*document, "plugins");
  // The array and size tests come first so that plugins[0] is read only when that element exists;
  // an empty list is refused like one with two.
  if (!plugins.is_array() || plugins.size() != 1 ||
      !json_equal(member(plugins[0], "name"), member(tool, "id")))
    return fail("This marketplace also contains other entries; preserved for review.");
  return {};
}

}  // namespace corvane
