#pragma once
// One installation attempt in the host, wrapped in a transaction record
// ("transactions/{id}-{random}.json" in the data directory): written "prepared" before the first
// host command, then "installed", or "failed" with the error and the outcome of the rollback
// that tries to put the previous marketplace and plugin back. Records are never deleted or read
// again by the program. Runs on the job thread with the installation lock held.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/plugin_commands.h"
#include "install/tool_result.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane {

inline constexpr const char* INSTALLED_MESSAGE = "Installed. Open a fresh local chat to use it.";
inline constexpr const char* NO_PREVIOUS_ROOT_NOTE = "No previous marketplace root was recorded.";
inline constexpr const char* RESTORED_NOTE = "Previous marketplace and plugin restored.";

// Writes the "prepared" record, runs install_into_host with `host`, and marks the record
// "installed" (INSTALLED_MESSAGE) or, after roll_back, "failed" ("{error} {note}"). A record
// write that fails gives its failure text as the tool's message; when the first write fails no
// host command has run.
ToolResult run_transaction(const std::filesystem::path& data_dir, const HostCli& host, const Json& tool,
                           std::string_view id, const std::filesystem::path& package_folder,
                           const Json* previous_entry, const std::optional<std::string>& previous_root);

// Puts the previous marketplace and plugin back after a failed install sequence: removes the
// registration by the previous "marketplaceName" (its outcome ignored), registers the previous
// root again and adds the plugin again. Gives the rollback note; without a previous root it runs
// nothing. A previous entry without "marketplaceName" gives "Missing marketplaceName" as a
// failure that ends the transaction with the record left "prepared".
Result<std::string> roll_back(const HostCli& host, const Json& tool, const Json* previous_entry,
                              const std::optional<std::string>& previous_root);

}  // namespace corvane
