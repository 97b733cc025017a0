#include "status/recovery.h"

#include "core/busy_claim.h"
#include "core/clock.h"
#include "core/record_write.h"
#include "host/plugin_commands.h"
#include "platform/files.h"
#include "platform/os.h"
#include "status/install_lock.h"
#include "util/text.h"

namespace corvane {
namespace {

// What the lock file holds, as the recovery record keeps it, and whether anything can own it.
struct SavedLock {
  Json previous;           // the lock record as read; a text that is no JSON document as a string
  bool ownerless = false;  // empty, damaged, or naming an id no process can have
};

// Decides whether the lock may be set aside; a message when it may not.
Result<SavedLock> examine_lock(const std::string& bytes) {
  auto lock = parse_json(bytes);
  // Empty or cut short: the record was never whole, so it names nobody who could still hold it.
  if (!lock) return SavedLock{Json(utf8_replace_invalid(bytes)), true};
  if (names_no_possible_owner(*lock)) return SavedLock{*lock, true};

  const auto pid = lock_owner_pid(*lock);
  if (!pid) return fail(UNVERIFIABLE_OWNER_MESSAGE);
  // Recovery runs only while this program has no job, so a lock in this process's name is one
  // its own host phase could not remove.
  if (*pid != os::current_pid()) {
    auto running = lock_record_writer_running(*pid, *lock);
    if (!running) return fail(running.error());
    if (*running) return fail("The previous setup process is still running. Close it before recovery.");
  }
  return SavedLock{*lock, false};
}

}  // namespace

Result<Json> recover_interrupted_lock(SetupContext& context) {
  // Held to the end: no job of this program can start while its lock is being judged and moved.
  auto claim = BusyClaim::try_claim(context.busy);
  if (!claim) return fail("Setup is still working; wait for completion");

  const auto lock_path = install_lock_path(context.data_dir);
  auto bytes = os::read_file(lock_path);
  if (!bytes) return fail(os::path_to_text(lock_path) + ": " + bytes.error());
  auto lock = examine_lock(*bytes);
  if (!lock) return fail(lock.error());

  auto list = list_host_plugins(context);
  if (!list) return fail(list.error());

  // The host list can take long; meanwhile another recovery may have moved this lock and a new
  // setup taken a fresh one. The lock goes to a private name first, and only the very bytes
  // examined above are set aside: anything else is put back untouched.
  const auto held = context.data_dir / ("host-write-" + random_hex() + ".tmp");
  if (auto moved = os::rename_path(lock_path, held); !moved) return fail(moved.error());
  auto put_back = [&] { (void)os::place_new_file(held, lock_path); };
  auto now_held = os::read_file(held);
  if (!now_held || *now_held != *bytes) {
    put_back();
    return fail(LOCK_CHANGED_MESSAGE);
  }

  const Json record = {
      {"action", "Reviewed stopped writer and current host state; no interrupted command replayed"},
      {"installed", member(*list, "installed")},
      {"observedAt", unix_now()},
      {"previousLock", lock->previous}};
  const auto record_path = context.data_dir / "recovery" / (random_hex() + ".json");
  if (auto written = write_json_atomically(record_path, record); !written) {
    put_back();
    return fail(written.error());
  }

  const auto saved_lock = context.data_dir / ("recovered-lock-" + random_hex() + ".json");
  if (auto moved = os::rename_path(held, saved_lock); !moved) {
    put_back();
    return fail(moved.error());
  }

  return Json{{"message", lock->ownerless ? OWNERLESS_LOCK_RECOVERED_MESSAGE : WRITER_STOPPED_MESSAGE},
              {"recovered", true}};
}

}  // namespace corvane
