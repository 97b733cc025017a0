#include "status/install_lock.h"

#include <limits>

#include "core/clock.h"
#include "platform/files.h"
#include "platform/os.h"

namespace corvane {

namespace fs = std::filesystem;

fs::path install_lock_path(const fs::path& data_dir) { return data_dir / INSTALL_LOCK_NAME; }

std::string lock_record_text(std::uint32_t pid, std::uint64_t at) {
  return compact_text(Json{{"at", at}, {"pid", pid}});
}

Result<void> take_install_lock(const fs::path& data_dir) {
  if (auto made = os::create_directories(data_dir); !made) return made;
  // Whatever the reason the file cannot be made, a leftover lock and a running rival look alike.
  auto file = os::create_new_file(install_lock_path(data_dir));
  if (!file) return fail(LOCK_HELD_MESSAGE);
  if (auto written = file->write_all(lock_record_text(os::current_pid(), unix_now())); !written) return written;
  return file->close();
}

void release_install_lock(const fs::path& data_dir) { (void)os::remove_file(install_lock_path(data_dir)); }

std::optional<std::uint32_t> lock_owner_pid(const Json& record) {
  const Json& pid = member(record, "pid");
  // The reader gives a non-negative integer the unsigned type; a negative one stays signed.
  if (!pid.is_number_unsigned()) return std::nullopt;
  const auto value = pid.get<std::uint64_t>();
  if (value == 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

Result<bool> lock_writer_running(std::uint32_t pid) {
  auto running = os::process_running(pid);
  if (running) return *running;
  if (running.error().opened) return fail("Cannot read the previous writer status");
  return fail("Cannot establish whether the previous writer stopped: " + os::system_error_text(running.error().code));
}

}  // namespace corvane
