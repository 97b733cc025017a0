/*
 * Derives a kit's file, folder and entry names from the manifest's "name", all through kit_slug,
 * so they agree with each other. A change to the slug rule would leave receipts and setup folders
 * written earlier under names no longer looked up.
 */
#include "core/kit_identity.h"

#include "core/data_files.h"
#include "core/json_file.h"
#include "platform/os.h"

namespace corvane {

std::string kit_slug(std::string_view kit_name) {
  std::string slug;
  // A dash is only noted here and written once another letter or digit follows: " A &b! " gives
  // "a-b". Bytes outside ASCII count as separators too.
  bool pending_dash = false;
  for (const char raw : kit_name) {
    const char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending_dash && !slug.empty()) slug += '-';
      pending_dash = false;
      slug += c;
    } else {
      pending_dash = true;
    }
  }
  return slug.empty() ? "kit" : slug;
}

std::string kit_name(const Json& collection) {
  const Json& name = member(collection, "name");
  return name.is_string() ? name.get<std::string>() : std::string();
}

std::string kit_slug_of(const Json& collection) { return kit_slug(kit_name(collection)); }

std::string kit_uninstall_entry_key(const Json& collection) {
  return std::string(LEGACY_UNINSTALL_ENTRY_KEY) + "-" + kit_slug_of(collection);
}

std::filesystem::path kit_setup_folder(const std::filesystem::path& data_dir, const Json& collection) {
  return kept_setup_dir(data_dir) / os::path_from_text(kit_slug_of(collection));
}

std::filesystem::path kit_receipt_path(const SetupContext& context) {
  return receipt_path(context.data_dir, kit_slug_of(context.collection));
}

std::optional<Json> read_kit_receipt(const SetupContext& context) {
  // A receipt that exists but does not parse also falls through to the shared one.
  if (auto own = read_json_file(kit_receipt_path(context))) return std::move(*own);
  if (auto shared = read_json_file(shared_receipt_path(context.data_dir))) return std::move(*shared);
  return std::nullopt;
}

}  // namespace corvane
