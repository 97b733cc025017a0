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
// tool was asked for). Under the install lock, held once for the job: a host whose first list
// fails because one of setup's copies is gone is mended first (list_mending_host); a tool not in
// the host ends as finish_removal_without_plugin says (a marketplace still registered at one of
// the tool's copies is unregistered, else NOT_INSTALLED_MESSAGE); an entry of the same name with
// another identity ends failed and untouched; an entry whose marketplace is not one of this
// program's package copies ends complete and untouched; otherwise a "remove" transaction runs
// "plugin remove" and "plugin marketplace remove", and the job's confirming list must no longer
// show the plugin (else it is rolled back as a failed install is). After a confirmed removal (and
// when the tool is not in the host) the tool's finished package copies nothing in the host uses
// (no installed entry, no registered marketplace) are deleted, and its removals a kill left
// "prepared" are closed. `busy` is released last.
void run_remove_job(SharedContext context, std::vector<std::string> ids, bool all, BusyClaim busy);

// The same job on the calling thread, giving each tool's outcome.
JobSummary remove_tools(SetupContext& context, std::vector<std::string> ids, bool all, BusyClaim busy);

}  // namespace corvane
