#include "status/recovery.h"

namespace corvane {

// Interim recovery until the lock handling lands: only the refusal while a job runs.
Result<Json> recover_interrupted_lock(SetupContext& context) {
  if (context.busy.load()) return fail("Setup is still working; wait for completion");
  return fail("Recovery is not available in this build yet.");
}

}  // namespace corvane
