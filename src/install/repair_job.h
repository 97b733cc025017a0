#pragma once
// The repair: for each named tool this setup installed, its package copy is checked against the
// kit and rebuilt when damaged or missing, and the host's marketplace is pointed back at that copy
// with the plugin installed and the user's enabled choice kept. Same job skeleton, lock,
// transaction records and receipt as the install and the removal.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "collection/package_copy.h"
#include "core/context.h"
#include "host/plugin_commands.h"
#include "install/job.h"
#include "util/json.h"

namespace corvane {

inline constexpr const char* REPAIR_NOT_INSTALLED_MESSAGE = "Not installed; nothing to repair.";
inline constexpr const char* REPAIR_FOREIGN_MESSAGE =
    "Installed from a marketplace that is not this setup's package copy; setup has not changed it.";
inline constexpr const char* REPAIR_LEGACY_MESSAGE =
    "An installation with the same name uses a different identity; setup has not changed it.";
inline constexpr const char* REPAIR_OTHER_VERSION_MESSAGE =
    "A version other than this kit's is installed; setup has not changed it. Install to update an older one.";
inline constexpr const char* INTACT_MESSAGE = "Package copy and host registration are intact; nothing needed mending.";
inline constexpr const char* COPY_REBUILT_NOTE = "Package copy rebuilt from the kit.";
inline constexpr const char* COPY_SET_ASIDE_NOTE = "Package copy rebuilt from the kit; the damaged one was kept aside.";
inline constexpr const char* REPOINTED_NOTE = "The host's marketplace points at setup's copy again.";
inline constexpr const char* REPAIRED_END = "Open a fresh local chat to use it.";

// The repair as a job kind: the ids as given (every kit tool for "all"); the receipt keeps the
// previous choice.
extern const JobKind REPAIR_JOB;

// What the part before the lock found.
struct RepairPreparation {
  std::optional<ToolResult> result;       // the tool ends here: left alone, or a failure
  std::filesystem::path package_folder;   // this kit's copy of the tool, whole now
  CopyCondition found = CopyCondition::intact;  // how the copy was before; rebuilt unless intact
};

// On the job's preparing worker, under the install lock after the job's first list classified
// the tool as this setup's own installation (a host that could not list because this copy was
// gone was mended before that list): the copy is compared with the manifest's digests and, when
// damaged or missing, rebuilt from the kit (rebuild_package_copy: the damaged one is set aside,
// never deleted).
RepairPreparation prepare_repair(SetupContext& context, const Json& tool, const std::string& id);

// With the install lock held and `list` taken under it: a tool that is no longer this
// setup's installation of this kit's version ends host-changed; one whose marketplace already
// points at the copy, which was intact, ends "intact" with no host command. Otherwise a "repair"
// transaction points the marketplace at the copy (when it pointed at another of setup's copies),
// adds the plugin again when it was enabled (a disabled one is never added: adding enables it),
// and confirms in a fresh list the kit's version, the previous enabled choice and the copy as its
// marketplace; a failure puts the previous marketplace (and an enabled plugin) back.
ToolResult repair_host_phase(const SetupContext& context, const HostCli& host, const Json& list, const Json& tool,
                             const std::string& id, const RepairPreparation& prepared);

// Whether `list` shows the tool installed (enabled or disabled) at this kit's version from this
// kit's own package copy (its marketplace registered at package_copy_folder): an installation whose
// copy a repair would judge and mend. Reads no file.
bool installed_from_this_kits_copy(const SetupContext& context, const Json& list, const Json& tool,
                                   const std::string& id);

// The repair job on the calling thread (ids checked by check_selection; `all` for every kit tool).
JobSummary repair_tools(SetupContext& context, std::vector<std::string> ids, bool all, BusyClaim busy);

}  // namespace corvane
