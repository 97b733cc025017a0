#pragma once
// The installation job: one install request's tools, one after another, on its own thread.
#include <string>
#include <vector>

#include "core/context.h"

namespace corvane {

// The job thread's body. `selection` holds ids the collection knows (the install route checked
// them); "corvane-tools" is added at the end when not named. Every tool of the work list ends
// with one final event. The job record is reset at the start and marked complete at the end,
// and `busy`, claimed by the install route and handed over as `busy`, is released as the very
// last step.
//
// Interim: until the installation path lands, every tool fails with one fixed message.
void run_install_job(SharedContext context, std::vector<std::string> selection, BusyClaim busy);

}  // namespace corvane
