#pragma once
// The installation job: one install request's tools, one after another, on its own thread.
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "install/job.h"

namespace corvane {

// The install as a job kind: the work list is the selection with the directory tool added at the
// end when it is not named; the page may ask for nothing (the directory tool alone).
extern const JobKind INSTALL_JOB;

// The job thread's body. `selection` holds ids the collection knows (the install route checked
// them); "corvane-tools" is added at the end when not named. Every tool of the work list ends
// with exactly one final event ("complete" or "failed") and one outcome in the receipt, whatever
// happened to the tools before it. Only a tool that is missing or older in the host is
// installed: its package is verified (or downloaded) and copied into the data directory, and the
// host is changed only in the tool's host phase, under the install lock and inside a
// transaction. A tool the host already has (enabled or disabled) from this kit's own package copy
// has that copy compared with the manifest's digests: whole, it ends already installed (or
// disabled and preserved) with no host command; damaged or missing, it is repaired with the
// repair's own steps (prepare_repair, repair_host_phase: its record, rollback and enabled choice)
// and ends "repaired". The job's first list mends a host whose list fails because a marketplace
// registered at one of setup's copies lost its folder (list_mending_host). The copy a host phase
// registers is checked there and prepared again when it is gone or unfinished (an older setup's
// cleanup may have deleted it after it was prepared). The job record is reset at the start and
// marked complete at the end, and `busy`, claimed by the install route and handed over here, is
// released as the very last step.
void run_install_job(SharedContext context, std::vector<std::string> selection, BusyClaim busy);

// The same job on the calling thread, giving each tool's outcome (the unattended install's
// exit code reads their kinds).
JobSummary install_tools(SetupContext& context, std::vector<std::string> selection, BusyClaim busy);

}  // namespace corvane
