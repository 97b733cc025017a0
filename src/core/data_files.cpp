/*
 * Builds the data directory's paths and names by joining the header's constants with the caller's
 * parts, and recognises such names by comparing their beginnings and endings. Nothing here touches
 * the disk: a returned folder may not exist, and ensure_package_copy, for one, creates the
 * packages folder before using it. Builders and recognisers share the same constants, so they have
 * to change together.
 */
#include "core/data_files.h"

#include "platform/os.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Two-part names leave `c` empty, which appends nothing.
std::string name_of_parts(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string text(a);
  text += b;
  text += c;
  return text;
}

}  // namespace

fs::path packages_dir(const fs::path& data_dir) { return data_dir / PACKAGES_FOLDER; }
fs::path downloads_dir(const fs::path& data_dir) { return data_dir / DOWNLOADS_FOLDER; }
fs::path transactions_dir(const fs::path& data_dir) { return data_dir / TRANSACTIONS_FOLDER; }
fs::path recovery_dir(const fs::path& data_dir) { return data_dir / RECOVERY_FOLDER; }
fs::path logs_dir(const fs::path& data_dir) { return data_dir / RUN_LOGS_FOLDER; }
fs::path kept_setup_dir(const fs::path& data_dir) { return data_dir / KEPT_SETUP_FOLDER; }

fs::path install_lock_file_path(const fs::path& data_dir) { return data_dir / INSTALL_LOCK_FILE_NAME; }
fs::path lock_record_path(const fs::path& data_dir) { return data_dir / LOCK_RECORD_FILE_NAME; }

// The prefix ends in "-", so slug "a" gives "receipt-a.json", which no slug can turn into the
// shared "receipt.json".
fs::path receipt_path(const fs::path& data_dir, std::string_view kit_slug) {
  return data_dir / os::path_from_text(name_of_parts(RECEIPT_PREFIX, kit_slug, RECORD_SUFFIX));
}
fs::path shared_receipt_path(const fs::path& data_dir) { return data_dir / RECEIPT_FILE_NAME; }

std::string staging_name(std::string_view random) { return name_of_parts(STAGING_PREFIX, random); }
// Name "a-1-0123456789ab" with random "ff" gives "damaged-a-1-0123456789ab-ff"; the random end
// keeps a second copy set aside under the same name from meeting the first. The inner string lives
// until the outer call returns, so the view of it stays valid.
std::string set_aside_name(std::string_view name, std::string_view random) {
  return name_of_parts(SET_ASIDE_PREFIX, name, name_of_parts("-", random));
}
std::string record_temporary_name(std::string_view random) {
  return name_of_parts(RECORD_TEMPORARY_PREFIX, random, TEMPORARY_SUFFIX);
}
std::string lock_record_temporary_name(std::string_view random) {
  return name_of_parts(LOCK_RECORD_TEMPORARY_PREFIX, random, TEMPORARY_SUFFIX);
}
std::string recovered_lock_name(std::string_view random) { return name_of_parts(RECOVERED_LOCK_PREFIX, random, RECORD_SUFFIX); }
std::string recovery_record_name(std::string_view random) { return name_of_parts(random, RECORD_SUFFIX); }
std::string transaction_record_name(std::string_view id, std::string_view random) {
  return name_of_parts(id, name_of_parts("-", random), RECORD_SUFFIX);
}
std::string kept_temporary_name(std::string_view random) { return name_of_parts(KEPT_TEMPORARY_PREFIX, random, TEMPORARY_SUFFIX); }

// A digest shorter than 16 characters is used whole, since substr from 0 cannot throw.
std::string download_cache_name(std::string_view id, std::string_view package_sha256) {
  return name_of_parts(id, "-", package_sha256.substr(0, 16));
}

bool is_staging_name(std::string_view name) { return name.starts_with(STAGING_PREFIX); }
bool is_set_aside_name(std::string_view name) { return name.starts_with(SET_ASIDE_PREFIX); }
// The ending tells the two receipt forms apart: "receipt-a.tmp" passes here, "receipt-a.json" only
// in is_kit_receipt_name.
bool is_record_temporary_name(std::string_view name) {
  return (name.starts_with(RECORD_TEMPORARY_PREFIX) || name.starts_with(RECEIPT_PREFIX)) && name.ends_with(TEMPORARY_SUFFIX);
}
// The lock record itself, "host-write.lock", does not pass: it has neither the "-" after
// "host-write" nor the ending.
bool is_lock_record_temporary_name(std::string_view name) {
  return name.starts_with(LOCK_RECORD_TEMPORARY_PREFIX) && name.ends_with(TEMPORARY_SUFFIX);
}
bool is_recovered_lock_name(std::string_view name) { return name.starts_with(RECOVERED_LOCK_PREFIX); }
bool is_kit_receipt_name(std::string_view name) {
  return name.starts_with(RECEIPT_PREFIX) && name.ends_with(RECORD_SUFFIX);
}

}  // namespace corvane
