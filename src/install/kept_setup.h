#pragma once
// The copy of setup kept in the data directory after a complete run, and the per-user entry in
// the system's installed apps that points at it. With the copy, "--status" (and the removal
// named in the entry) works after the kit folder is gone.
#include <filesystem>
#include <string>

#include "core/context.h"
#include "platform/deployment.h"
#include "util/result.h"

namespace corvane {

inline constexpr const char* KEPT_SETUP_FOLDER = "setup";
inline constexpr const char* UNINSTALL_ENTRY_KEY = "CorvaneToolsSetup";
inline constexpr const char* UNINSTALL_PUBLISHER = "Corvane";

// Copies `executable` (the running program) and the kit's collection.json into
// data_dir/setup, each through a temporary file put in place durably, so that a reader sees the
// old or the new file, never half of one. A file already holding the same bytes is left as it is
// (so a copy that is running, as detection runs it, is not touched), and nothing is copied when
// the program runs from that folder itself. Gives the kept executable's path, or the first
// failure (a path, ": " and the system error text).
Result<std::filesystem::path> keep_setup_copy(const SetupContext& context, const std::filesystem::path& executable);

// The uninstall entry for the kept executable: the kit's "name" and "version", the data
// directory as the install location, the kept copy's and the managed packages' size, and the
// kept copy run with "--uninstall all" as both uninstall commands. Reads only sizes.
os::UninstallEntry kept_setup_entry(const SetupContext& context, const std::filesystem::path& kept_executable);

// keep_setup_copy for the running program, then the entry written (on POSIX only the copy).
// Failure: "Setup could not keep its copy for Installed apps: " and the reason.
Result<void> register_kept_setup(const SetupContext& context);

// Removes the installed-apps entry, once the whole kit is gone from the host; the kept copy
// stays (it may be the program running now). Failure: "Setup could not remove its entry from
// Installed apps: " and the reason.
Result<void> forget_kept_setup();

}  // namespace corvane
