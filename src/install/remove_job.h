#pragma once
// The removal job: takes kit tools out of the host through its CLI, on the same job skeleton,
// lock, transaction records and receipt as the install.
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "install/job.h"

namespace corvane {

inline constexpr const char* NOT_INSTALLED_MESSAGE = "Not installed; nothing to remove.";
inline constexpr const char* REMOVED_MESSAGE = "Removed from the host. Records and the tool's own data were kept.";
inline constexpr const char* FOREIGN_PRESERVED_MESSAGE =
    "Installed from a marketplace that is not this setup's package copy; preserved. Remove it in the host's plugin "
    "settings if it should go.";
inline constexpr const char* LEGACY_PRESERVED_MESSAGE =
    "An installation with the same name uses a different identity; setup has not changed it. Remove that plugin in "
    "the host's plugin settings if it should go.";

// The removal as a job kind: the directory tool only through "all" (and then last); its receipt
// keeps the previous choice; a complete "--uninstall all" forgets the installed-apps entry.
extern const JobKind REMOVE_JOB;

// The work list of a removal: `ids` in order without the directory tool, which comes last and
// only when `all` is set. Pure.
std::vector<std::string> removal_work(const std::vector<std::string>& ids, bool all);

// The job thread's body for a removal of `ids` (ids the collection knows; `all` when every kit
// tool was asked for). For each tool, under the installation lock: not in the host ends complete
// (NOT_INSTALLED_MESSAGE); an entry of the same name with another identity ends failed and
// untouched; an entry whose marketplace is not one of this program's package copies ends
// complete and untouched; otherwise a "remove" transaction runs "plugin remove", "plugin
// marketplace remove" and a list that must no longer show the plugin, rolled back as a failed
// install is. After a confirmed removal (and when the tool is not in the host) the tool's
// package copies no host marketplace uses are deleted. `busy` is released last.
void run_remove_job(SharedContext context, std::vector<std::string> ids, bool all, BusyClaim busy);

// The same job on the calling thread, giving each tool's outcome.
JobSummary remove_tools(SetupContext& context, std::vector<std::string> ids, bool all, BusyClaim busy);

}  // namespace corvane
