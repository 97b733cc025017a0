#pragma once
// Each kit's own identity on a machine: several kits may share one data directory and one host,
// so what belongs to one kit (its receipt, its kept copy of setup, its installed-apps entry) is
// named after the kit's "name". Pure functions and reads only; safe from several threads.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/data_files.h"
#include "util/json.h"

namespace corvane {

// The installed-apps entry that setup wrote for every kit before kits had their own; a machine may
// still carry it, together with a kept copy directly in KEPT_SETUP_FOLDER.
inline constexpr const char* LEGACY_UNINSTALL_ENTRY_KEY = "CorvaneToolsSetup";

// The kit's name as a file name: lowercase ASCII letters and digits, every other run of
// characters one "-", none at either end; "kit" when nothing is left ("Corvane Field Kit" gives
// "corvane-field-kit", as the release's file names do). Pure.
std::string kit_slug(std::string_view kit_name);

// The manifest's "name" (empty when it has none) and its slug. Pure.
std::string kit_name(const Json& collection);
std::string kit_slug_of(const Json& collection);

// The installed-apps entry key of the kit: LEGACY_UNINSTALL_ENTRY_KEY, "-" and the slug. Pure.
std::string kit_uninstall_entry_key(const Json& collection);

// data_dir/setup/SLUG: where this kit's copy of setup and its manifest are kept. Pure.
std::filesystem::path kit_setup_folder(const std::filesystem::path& data_dir, const Json& collection);

// The receipt of this kit, data_dir/receipt-SLUG.json: the install writes it, the page and the
// support report read it. Pure.
std::filesystem::path kit_receipt_path(const SetupContext& context);

// This kit's receipt: its own file, else the receipt every kit shared before (RECEIPT_FILE_NAME),
// so the page still remembers the choice made before an update. None when neither reads as JSON.
std::optional<Json> read_kit_receipt(const SetupContext& context);

}  // namespace corvane
