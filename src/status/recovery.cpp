#include "status/recovery.h"

#include "core/busy_claim.h"
#include "core/clock.h"
#include "core/data_files.h"
#include "core/record_write.h"
#include "host/plugin_commands.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/os.h"
#include "status/install_lock.h"
#include "util/text.h"

namespace corvane {
namespace {

// What the lock record holds, as the recovery record keeps it, and whether anything can own it.
struct SavedLock {
  Json previous;           // the lock record as read; a text that is no JSON document as a string
  bool ownerless = false;  // empty, damaged, or naming an id no process can have
};

// Decides whether the record may be set aside; a message when it may not. Called with the
// system lock held.
Result<SavedLock> examine_lock(const std::string& bytes) {
  auto lock = parse_json(bytes);
  // Empty or cut short: the record was never whole, so it names nobody who could still hold it.
  if (!lock) return SavedLock{Json(utf8_replace_invalid(bytes)), true};
  // Its writer held the system lock, which is ours now: it has ended.
  if (written_under_system_lock(*lock)) return SavedLock{*lock, false};
  if (names_no_possible_owner(*lock)) return SavedLock{*lock, true};

  const auto pid = lock_owner_pid(*lock);
  if (!pid) return fail(UNVERIFIABLE_OWNER_MESSAGE);
  // Recovery runs only while this program has no job, so a lock in this process's name is one
  // its own job could not remove.
  if (*pid != os::current_pid()) {
    auto running = lock_record_writer_running(*pid, *lock);
    if (!running) return fail(running.error());
    if (*running) return fail(SETUP_RUNNING_MESSAGE);
  }
  return SavedLock{*lock, false};
}

}  // namespace

Result<void> write_recovery_record(const std::filesystem::path& data_dir, const Json& host_list, const Json& previous) {
  const Json record = {
      {"action", "Reviewed stopped writer and current host state; no interrupted command replayed"},
      {"installed", member(host_list, "installed")},
      {"observedAt", unix_now()},
      {"previousLock", previous}};
  return write_json_atomically(recovery_dir(data_dir) / recovery_record_name(random_hex()), record);
}

Result<Json> recover_interrupted_lock(SetupContext& context) {
  // Held to the end: no job of this program can start while its lock is being judged and moved.
  auto claim = BusyClaim::try_claim(context.busy);
  if (!claim) return fail("Setup is still working; wait for completion");

  const auto lock_path = lock_record_path(context.data_dir);
  auto bytes = os::read_file(lock_path);
  if (!bytes) return fail(os::path_to_text(lock_path) + ": " + bytes.error());
  // Held to the end too: no other setup starts a job while the record is judged and moved.
  auto system_lock = os::try_lock_file(install_lock_file_path(context.data_dir));
  if (!system_lock) return fail(system_lock.error());
  if (!*system_lock) return fail(SETUP_RUNNING_MESSAGE);
  // The record may have changed between the first read and the lock: judge what is there now.
  bytes = os::read_file(lock_path);
  if (!bytes) return fail(os::path_to_text(lock_path) + ": " + bytes.error());
  auto lock = examine_lock(*bytes);
  if (!lock) return fail(lock.error());

  auto list = list_host_plugins(context);
  if (!list) return fail(list.error());

  // Under the system lock no setup of this version writes the record; an older one might.
  auto now = os::read_file(lock_path);
  if (!now) return fail(now.error());
  if (*now != *bytes) return fail(LOCK_CHANGED_MESSAGE);
  if (auto written = write_recovery_record(context.data_dir, *list, lock->previous); !written)
    return fail(written.error());
  const auto saved_lock = context.data_dir / recovered_lock_name(random_hex());
  if (auto moved = os::rename_path(lock_path, saved_lock); !moved) return fail(moved.error());

  return Json{{"message", lock->ownerless ? OWNERLESS_LOCK_RECOVERED_MESSAGE : WRITER_STOPPED_MESSAGE},
              {"recovered", true}};
}

}  // namespace corvane
