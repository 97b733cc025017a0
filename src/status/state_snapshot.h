#pragma once
// The body of the "state" answer: every tool's state in the host, the job, the receipt, the
// interrupted-lock flag and the data path, gathered afresh on every call.
#include "core/context.h"
#include "util/json.h"

namespace corvane {

// Each tool is its manifest entry without "files", with "state", "installedVersion", "excluded"
// and "hasServer" (tool_has_server: whether it brings a local server to check); "version" is
// COLLECTION_VERSION. "otherSetup" says whether another setup process holds the install lock
// now (another_setup_running), so the page can say so before any job of its own waits for it.
// Never fails: a host that cannot be asked shows as "hostError" and "host-missing" states; a host
// program found at start-up whose file has gone since gives the same HOST_NOT_FOUND_MESSAGE as
// one that was never found, and either is looked for again at each snapshot (host_cli), so the
// snapshot after the host arrives or comes back shows it.
Json build_state_snapshot(SetupContext& context);

}  // namespace corvane
