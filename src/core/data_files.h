#pragma once
// Every name setup gives a file or folder in its data directory, in one place: whoever writes,
// reads, cleans up or reports on the data directory builds its paths here and recognises its
// names here, so that a name changed once changes everywhere.
//
//   install.lock            the file the operating system locks while a setup changes the host
//                           (the install lock); only a purge that leaves nothing of setup removes it
//   host-write.lock         the install lock's visible record: who holds it, since when
//   host-write-R.tmp        a lock record being written (gone once it is in place)
//   recovered-lock-R.json   a lock record left behind by a setup that ended, moved aside
//   receipt-SLUG.json       each kit's receipt of its last finished job
//   receipt.json            the receipt every kit shared before kits had their own (read only)
//   record-R.tmp            any record being written (gone once it replaced its target)
//   packages/ID-VERSION-HASH/          a tool's package copy, the folder the host registers
//   packages/ID-VERSION-HASH.complete  the mark that says that copy was finished
//   packages/staging-R/     a copy being built
//   packages/damaged-NAME-R/  a copy set aside because it was cut short or damaged
//   downloads/ID-HASH16/    a downloaded package (online kits); staging- and damaged- as above
//   transactions/ID-R.json  one record per attempt to change one tool in the host
//   recovery/R.json         one record per recovery of a left-behind lock
//   logs/setup-….log        the unattended runs' logs (core/run_logs.h names them)
//   setup/SLUG/             each kit's kept copy of setup and its manifest
//   setup/SLUG/kept-R.tmp   a kept file being written
//   setup/…                 a kept copy from before kits had their own folder
//
// R is a random hexadecimal part (random_hex in core/clock.h), chosen by the caller. Every
// function here is pure and safe from several threads.
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// Folders of the data directory.
inline constexpr const char* PACKAGES_FOLDER = "packages";
inline constexpr const char* DOWNLOADS_FOLDER = "downloads";
inline constexpr const char* TRANSACTIONS_FOLDER = "transactions";
inline constexpr const char* RECOVERY_FOLDER = "recovery";
inline constexpr const char* RUN_LOGS_FOLDER = "logs";
// Each kit's kept copy of setup, one folder per kit.
inline constexpr const char* KEPT_SETUP_FOLDER = "setup";

// Files directly in the data directory.
inline constexpr const char* INSTALL_LOCK_FILE_NAME = "install.lock";
inline constexpr const char* LOCK_RECORD_FILE_NAME = "host-write.lock";
// The receipt every kit shared before kits had their own: read, never written.
inline constexpr const char* RECEIPT_FILE_NAME = "receipt.json";

// Prefixes and endings of names made with a random part.
inline constexpr std::string_view STAGING_PREFIX = "staging-";
inline constexpr std::string_view SET_ASIDE_PREFIX = "damaged-";
inline constexpr std::string_view RECORD_TEMPORARY_PREFIX = "record-";
inline constexpr std::string_view LOCK_RECORD_TEMPORARY_PREFIX = "host-write-";
inline constexpr std::string_view RECOVERED_LOCK_PREFIX = "recovered-lock-";
inline constexpr std::string_view RECEIPT_PREFIX = "receipt-";
inline constexpr std::string_view KEPT_TEMPORARY_PREFIX = "kept-";
inline constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";
inline constexpr std::string_view RECORD_SUFFIX = ".json";
// The empty file beside a package folder, named after it with this ending, that says the copy was
// finished: written after its files reached the disk and the folder took its place.
inline constexpr const char* COMPLETE_COPY_SUFFIX = ".complete";

// data_dir / the folder.
std::filesystem::path packages_dir(const std::filesystem::path& data_dir);
std::filesystem::path downloads_dir(const std::filesystem::path& data_dir);
std::filesystem::path transactions_dir(const std::filesystem::path& data_dir);
std::filesystem::path recovery_dir(const std::filesystem::path& data_dir);
std::filesystem::path logs_dir(const std::filesystem::path& data_dir);
std::filesystem::path kept_setup_dir(const std::filesystem::path& data_dir);

// The file the system locks for the install lock ("install.lock"), and the lock's record beside
// it ("host-write.lock").
std::filesystem::path install_lock_file_path(const std::filesystem::path& data_dir);
std::filesystem::path lock_record_path(const std::filesystem::path& data_dir);

// The receipt of the kit whose slug is `kit_slug` ("receipt-SLUG.json"), and the one every kit
// shared before ("receipt.json").
std::filesystem::path receipt_path(const std::filesystem::path& data_dir, std::string_view kit_slug);
std::filesystem::path shared_receipt_path(const std::filesystem::path& data_dir);

// Names made with the random part `random`.
std::string staging_name(std::string_view random);                              // staging-R
std::string set_aside_name(std::string_view name, std::string_view random);     // damaged-NAME-R
std::string record_temporary_name(std::string_view random);                     // record-R.tmp
std::string lock_record_temporary_name(std::string_view random);                // host-write-R.tmp
std::string recovered_lock_name(std::string_view random);                       // recovered-lock-R.json
std::string recovery_record_name(std::string_view random);                      // R.json
std::string transaction_record_name(std::string_view id, std::string_view random);  // ID-R.json
std::string kept_temporary_name(std::string_view random);                       // kept-R.tmp

// A download's folder in downloads/: the tool's id and the first 16 characters of its archive's
// digest ("ID-HASH16"). A package copy's folder name is package_copy_name (collection/package_copy.h).
std::string download_cache_name(std::string_view id, std::string_view package_sha256);

// Recognising names, by their form alone.
bool is_staging_name(std::string_view name);
bool is_set_aside_name(std::string_view name);
// A record being written: "record-….tmp", or "receipt-….tmp" as earlier setups named them.
bool is_record_temporary_name(std::string_view name);
bool is_lock_record_temporary_name(std::string_view name);
bool is_recovered_lock_name(std::string_view name);
// A kit's receipt, "receipt-….json" (any kit's).
bool is_kit_receipt_name(std::string_view name);

}  // namespace corvane
