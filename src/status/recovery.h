#pragma once
// Recovery of an installation lock ("host-write.lock") left behind by a setup process that
// ended without removing it.
#include "core/context.h"
#include "util/json.h"

namespace corvane {

// Sets a left-behind lock aside after making sure its writer has ended, recording the host's
// plugins at that moment; nothing is replayed. Refuses while this program's job runs.
// Runs on a connection thread.
Result<Json> recover_interrupted_lock(SetupContext& context);

}  // namespace corvane
