#include "status/recovery.h"

#include "core/json_file.h"
#include "core/record_write.h"
#include "host/plugin_commands.h"
#include "platform/files.h"
#include "platform/os.h"
#include "status/install_lock.h"

namespace corvane {

Result<Json> recover_interrupted_lock(SetupContext& context) {
  if (context.busy.load()) return fail("Setup is still working; wait for completion");

  const auto lock_path = install_lock_path(context.data_dir);
  auto lock = read_json_file(lock_path);
  if (!lock) return fail(lock.error());

  const auto pid = lock_owner_pid(*lock);
  if (!pid) return fail(UNVERIFIABLE_OWNER_MESSAGE);
  auto running = lock_writer_running(*pid);
  if (!running) return fail(running.error());
  // A live process that merely reuses the id counts as the writer.
  if (*running) return fail("The previous setup process is still running. Close it before recovery.");

  auto list = list_host_plugins(context);
  if (!list) return fail(list.error());

  const Json record = {
      {"action", "Reviewed stopped writer and current host state; no interrupted command replayed"},
      {"installed", member(*list, "installed")},
      {"observedAt", unix_now()},
      {"previousLock", *lock}};
  const auto record_path = context.data_dir / "recovery" / (random_hex() + ".json");
  if (auto written = write_json_atomically(record_path, record); !written) return fail(written.error());

  const auto saved_lock = context.data_dir / ("recovered-lock-" + random_hex() + ".json");
  if (auto moved = os::rename_path(lock_path, saved_lock); !moved) return fail(moved.error());

  return Json{{"message",
               "The previous writer has stopped. Its lock and current host state were saved. Refresh and retry "
               "the tools you still want; completed installations will be preserved."},
              {"recovered", true}};
}

}  // namespace corvane
