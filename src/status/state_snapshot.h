#pragma once
// The body of the "state" answer: every tool's state in the host, the job, the receipt, the
// interrupted-lock flag and the data path, gathered afresh on every call.
#include "core/context.h"
#include "util/json.h"

namespace corvane {

// Each tool is its manifest entry without "files", with "state", "installedVersion", "excluded"
// and "hasServer" (tool_has_server: whether it brings a local server to check); "version" is
// COLLECTION_VERSION.
// Never fails: a host that cannot be asked shows as "hostError" and "host-missing" states.
Json build_state_snapshot(SetupContext& context);

}  // namespace corvane
