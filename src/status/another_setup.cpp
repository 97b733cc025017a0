/*
 * Judges the lock by its record alone and does not try the system lock, so asking cannot make a
 * starting setup's own attempt fail.
 */
#include "status/another_setup.h"

#include "core/data_files.h"
#include "platform/os.h"
#include "status/install_lock.h"
#include "util/json.h"

namespace corvane {

bool another_setup_running(const std::filesystem::path& data_dir) {
  auto bytes = os::read_file(lock_record_path(data_dir));
  if (!bytes) return false;
  auto record = parse_json(*bytes);
  if (!record || names_no_possible_owner(*record)) return false;
  const auto pid = lock_owner_pid(*record);
  if (!pid || *pid == os::current_pid()) return false;
  auto running = lock_record_writer_running(*pid, *record);
  // A failed query and a writer that has ended both give false.
  return running && *running;
}

}  // namespace corvane
