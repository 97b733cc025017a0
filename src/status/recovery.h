#pragma once
// Recovery of an install lock ("host-write.lock") left behind by a setup process that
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

inline constexpr const char* SETUP_RUNNING_MESSAGE = "The previous setup process is still running. Close it before recovery.";

// Sets a left-behind lock record aside after making sure its writer has ended, recording the
// host's plugins at that moment; nothing is replayed. Refuses while this program's job runs.
// Recovery takes the install lock's system lock itself (never waiting): while another setup holds
// it, SETUP_RUNNING_MESSAGE answers and nothing is touched. Holding it, a record set aside:
//  - one written under the system lock: its writer has ended, for certain;
//  - an older setup's record (no "systemLock"): its "pid" names a process that has ended, or a
//    live one that is not its writer (another process reusing the id, as lock_writer_running
//    judges by the writer's creation mark), or this process (its own job could not remove it; no
//    job runs now);
//  - it is no JSON document (empty or cut short) or its "pid" is 0 or 2^32 and above: no process
//    can hold it. The recovery record keeps an unreadable lock's text as a JSON string.
// The record is moved unchanged to "recovered-lock-{random}.json", after the recovery record is
// written; when its bytes changed meanwhile (only an older setup, which takes no system lock, can
// do that) LOCK_CHANGED_MESSAGE answers and nothing is set aside.
//
// Claims `busy` itself for its whole run (a claim already held answers "Setup is still working;
// wait for completion"), so no install of this program starts meanwhile: callers must not hold
// the claim. Safe from any thread.
Result<Json> recover_interrupted_lock(SetupContext& context);

// The recovery record of a lock record set aside: {"action", "installed": the host list's
// "installed", "observedAt", "previousLock": `previous`} in "recovery/{random}.json".
Result<void> write_recovery_record(const std::filesystem::path& data_dir, const Json& host_list, const Json& previous);

}  // namespace corvane
