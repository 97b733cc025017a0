#include "status/recovery.h"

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
    auto running = lock_writer_running(*pid, member(*lock, "at"));
    if (!running) return fail(running.error());
    if (*running) return fail("The previous setup process is still running. Close it before recovery.");
  }
  return SavedLock{*lock, false};
}

}  // namespace

Result<Json> recover_interrupted_lock(SetupContext& context) {
  if (context.busy.load()) return fail("Setup is still working; wait for completion");

  const auto lock_path = install_lock_path(context.data_dir);
  auto bytes = os::read_file(lock_path);
  if (!bytes) return fail(os::path_to_text(lock_path) + ": " + bytes.error());
  auto lock = examine_lock(*bytes);
  if (!lock) return fail(lock.error());

  auto list = list_host_plugins(context);
  if (!list) return fail(list.error());

  const Json record = {
      {"action", "Reviewed stopped writer and current host state; no interrupted command replayed"},
      {"installed", member(*list, "installed")},
      {"observedAt", unix_now()},
      {"previousLock", lock->previous}};
  const auto record_path = context.data_dir / "recovery" / (random_hex() + ".json");
  if (auto written = write_json_atomically(record_path, record); !written) return fail(written.error());

  const auto saved_lock = context.data_dir / ("recovered-lock-" + random_hex() + ".json");
  if (auto moved = os::rename_path(lock_path, saved_lock); !moved) return fail(moved.error());

  return Json{{"message", lock->ownerless ? OWNERLESS_LOCK_RECOVERED_MESSAGE : WRITER_STOPPED_MESSAGE},
              {"recovered", true}};
}

}  // namespace corvane
