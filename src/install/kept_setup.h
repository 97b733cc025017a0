#pragma once
// The copy of setup kept in the data directory while any tool of its kit is in the host, and the
// per-user entry in the system's installed apps that points at it. With the copy, "--status" (and
// the removal named in the entry) works after the kit folder is gone. Each kit keeps its own copy
// and entry (core/kit_identity.h), so kits installed side by side never replace each other's.
#include <filesystem>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/kit_identity.h"
#include "install/tool_result.h"
#include "platform/deployment.h"
#include "util/result.h"

namespace corvane {

inline constexpr const char* UNINSTALL_PUBLISHER = "Corvane";
inline constexpr const char* KEPT_MANIFEST_NAME = "collection.json";
inline constexpr const char* DIRECTORY_TOOL_SHARED_MESSAGE =
    "The directory tool stays in the host: another kit installed here uses it, and removes it with its last tool.";

// Copies `executable` (the running program) and the kit's collection.json into the kit's own
// folder below data_dir/setup, each through a temporary file put in place durably, so that a
// reader sees the old or the new file, never half of one. A file already holding the same bytes
// is left as it is (so a copy that is running, as detection runs it, is not touched), and nothing
// is copied when the program runs from that folder itself. Gives the kept executable's path, or
// the first failure (a path, ": " and the system error text).
Result<std::filesystem::path> keep_setup_copy(const SetupContext& context, const std::filesystem::path& executable);

// The uninstall entry for the kept executable: the kit's own key, "name" and "version", the data
// directory as the install location, the kept copy's and the managed packages' size, the day
// `now` (UTC, YYYYMMDD) as the install date, and the kept copy run with "--uninstall all" as both
// uninstall commands. Paths are written in the system's own separators. Reads only sizes.
os::UninstallEntry kept_setup_entry(const SetupContext& context, const std::filesystem::path& kept_executable,
                                    std::int64_t now_unix_seconds);

// Whether another kit whose setup is kept in the data directory (its own folder, or the copy from
// before kits had their own when that is another kit's) has a tool other than the directory tool
// in `host_list`: the directory tool, which every kit carries, is that kit's too then. Reads the
// kept manifests.
bool other_kit_uses_directory_tool(const SetupContext& context, const Json& host_list);

// Whether any tool of the kit is in `host_list` installed from one of setup's own package copies
// (not from another marketplace): then the kit needs its uninstall path. The directory tool
// counts only while no other kit uses it (other_kit_uses_directory_tool). Reads only names.
bool kit_installed_from_own_copies(const SetupContext& context, const Json& host_list);

// Whether the kept kit's version `kept` orders above `ours` (dotted numbers). Versions that
// cannot be ordered are not newer: the kit running now replaces the copy. Pure.
bool kept_version_is_newer(const std::string& kept, const std::string& ours);

// The "version" of the manifest kept for this kit; none when there is no readable one.
std::optional<std::string> kept_kit_version(const SetupContext& context);

// Whether the entry and the copy setup kept before kits had their own (LEGACY_UNINSTALL_ENTRY_KEY,
// the copy directly in data_dir/setup) belong to this kit: that copy's manifest, or the entry's
// DisplayName, names this kit.
bool legacy_setup_is_this_kits(const SetupContext& context);

// Makes the kit's uninstall path follow `host_list` (the host's list after a job):
// - a kit tool installed from setup's own copies remains: the copy of `executable` is kept (when
//   one is given) and the entry written, unless a newer version of this kit is kept already: then
//   both stay as they are and the result's message says so (reason REASON_NEWER_PRESERVED);
// - none remains: the entry goes (the kept copy stays; it may be the program running now); when
//   the directory tool stays for another kit, the message says so (DIRECTORY_TOOL_SHARED_MESSAGE).
// Either way an entry and copy of this kit from before kits had their own are taken over
// (removed; the new ones replace them). Gives a complete result (message empty when there is
// nothing to say), or a failure: "Setup could not keep its copy for Installed apps: " or
// "Setup could not remove its entry from Installed apps: " and the reason.
ToolResult settle_uninstall_path(const SetupContext& context, const Json& host_list,
                                 const std::optional<std::filesystem::path>& executable);

// The program to keep: the running executable when it sits in the kit folder (as every start of
// setup from its kit finds it); none otherwise (a test program running a job).
std::optional<std::filesystem::path> running_program_in_kit(const SetupContext& context);

// Removes the kit's installed-apps entry (and this kit's entry from before kits had their own).
// Failure: "Setup could not remove its entry from Installed apps: " and the reason.
Result<void> forget_kept_setup(const SetupContext& context);

}  // namespace corvane
