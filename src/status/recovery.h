#pragma once
// Recovery of an installation lock ("host-write.lock") left behind by a setup process that
// ended without removing it.
#include "core/context.h"
#include "util/json.h"

namespace corvane {

inline constexpr const char* WRITER_STOPPED_MESSAGE =
    "The previous writer has stopped. Its lock and current host state were saved. Refresh and retry the tools you "
    "still want; completed installations will be preserved.";
// The answer for a lock that no setup process can hold: empty or cut short (its writer died
// before the record was whole, or an older setup wrote it), or naming an id no process has.
inline constexpr const char* OWNERLESS_LOCK_RECOVERED_MESSAGE =
    "The saved lock was empty, damaged or named no possible setup process, so nothing could still hold it. It and "
    "current host state were saved. Refresh and retry the tools you still want; completed installations will be "
    "preserved.";
// The lock found at the end was not the one examined (another recovery moved it and a setup took
// a fresh one): it is put back and nothing is set aside.
inline constexpr const char* LOCK_CHANGED_MESSAGE =
    "The installation lock changed while it was being examined; another setup holds it now. Nothing was set aside.";

// Sets a left-behind lock aside after making sure its writer has ended, recording the host's
// plugins at that moment; nothing is replayed. Refuses while this program's job runs. A lock
// set aside:
//  - its "pid" names a process that has ended, or a live one that is not its writer (another
//    process reusing the id, as lock_writer_running judges by the writer's creation mark);
//  - its "pid" is this process (its own host phase could not remove it; no job runs now);
//  - it is no JSON document (empty or cut short) or its "pid" is 0 or 2^32 and above: no process
//    can hold it. The recovery record keeps an unreadable lock's text as a JSON string.
// The lock file itself is moved unchanged to "recovered-lock-{random}.json": first to a private
// name ("host-write-{random}.tmp"), where its bytes must still be the ones examined, else it is
// put back (never replacing a lock) and LOCK_CHANGED_MESSAGE answers. A record write or a final
// move that fails puts it back too. The recovery record is written only for a lock set aside.
//
// Claims `busy` itself for its whole run (a claim already held answers "Setup is still working;
// wait for completion"), so no install of this program starts meanwhile: callers must not hold
// the claim. Safe from any thread; the lock file is the only coordination with other processes.
Result<Json> recover_interrupted_lock(SetupContext& context);

}  // namespace corvane
