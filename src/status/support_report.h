#pragma once
// A plain-text support report a user can paste into a ticket: what this setup is, where it keeps
// its records, how the host and every tool stand, what the last runs left behind.
#include <string>

#include "core/context.h"

namespace corvane {

// Gathered afresh on every call (one plugin list and one version query of the host, the files of
// the data directory); never fails: whatever cannot be read is reported as such. Runs no command
// that changes anything. Safe from several threads (it reads the job record under its lock only
// through the state snapshot).
std::string build_support_report(SetupContext& context);

}  // namespace corvane
