#pragma once
// The parts of a removal's host phase that make it finish whatever an earlier removal left: a
// plugin the host no longer lists whose marketplace is still registered at one of setup's copies
// (the host's own "plugin remove" keeps it, and so does a removal killed between its commands),
// the transaction records such a removal left "prepared", and the copies nothing uses any more.
// Every function runs on the job's thread with the install lock held.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "collection/package_cleanup.h"
#include "host/plugin_commands.h"
#include "install/tool_result.h"
#include "util/json.h"

namespace corvane {

inline constexpr const char* REGISTRATION_RESTORED_NOTE = "Previous marketplace registration restored.";

// The removal of a tool whose plugin `host_list` (a list that loaded) does not show. Every
// marketplace registered at one of the tool's own copies ("plugin marketplace list") is
// unregistered inside a "remove" transaction: its forward step removes them, then confirms that
// the list loads and that none of them is registered any more; its undo registers again the ones
// it removed (REGISTRATION_RESTORED_NOTE). That ends complete with REASON_REMOVED and
// REMOVED_MESSAGE; with no such marketplace nothing is run in the host and it ends complete with
// REASON_NOT_INSTALLED and NOT_INSTALLED_MESSAGE. Either way the tool's copies nothing in the host
// uses are deleted afterwards and its removals left "prepared" are closed. A marketplace list
// that fails ends the tool failed with its message, with nothing changed or deleted.
ToolResult finish_removal_without_plugin(const std::filesystem::path& data_dir, const HostCli& host, const Json& tool,
                                         const std::string& id, const Json& host_list);

// The registrations of `marketplace_list` ("plugin marketplace list") whose folder is one of tool
// `id`'s own copies in `data_dir`.
std::vector<RegisteredMarketplace> own_registrations(const std::filesystem::path& data_dir, std::string_view id,
                                                     const Json& marketplace_list);

// Every transaction record of `id` of kind "remove" still "prepared" (a removal cut short) is
// marked "removed", every other member kept: call it once the tool's removal has ended complete.
// A record that cannot be read or rewritten stays as it is.
void close_prepared_removals(const std::filesystem::path& data_dir, std::string_view id);

// The ids, sorted and each once, of the tools whose removal a kill left "prepared": what a
// recovery hands to remove_tools so that those removals end complete.
std::vector<std::string> tools_with_prepared_removals(const std::filesystem::path& data_dir);

// `message` followed by what `cleanup` freed and what it could not delete.
std::string with_cleanup(std::string message, const CopyCleanup& cleanup);

}  // namespace corvane
