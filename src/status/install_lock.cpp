#include "status/install_lock.h"

#include <limits>

#include "core/clock.h"
#include "platform/files.h"
#include "platform/os.h"

namespace corvane {

namespace fs = std::filesystem;

fs::path install_lock_path(const fs::path& data_dir) { return data_dir / INSTALL_LOCK_NAME; }

std::string lock_record_text(std::uint32_t pid, std::uint64_t at, const std::optional<std::string>& created) {
  Json record{{"at", at}, {"pid", pid}};
  if (created) record[LOCK_WRITER_CREATED_MEMBER] = *created;
  return compact_text(record);
}

namespace {

Result<void> write_whole(os::WritableFile& file, std::string_view text) {
  if (auto written = file.write_all(text); !written) return written;
  if (auto flushed = file.flush_to_disk(); !flushed) return flushed;
  return file.close();
}

}  // namespace

Result<void> take_install_lock(const fs::path& data_dir) {
  if (auto made = os::create_directories(data_dir); !made) return made;
  const fs::path lock = install_lock_path(data_dir);
  // Whatever the reason the lock cannot be made, a leftover lock and a running rival look alike.
  if (os::own_attributes(lock)) return fail(LOCK_HELD_MESSAGE);
  const fs::path temporary = data_dir / ("host-write-" + random_hex() + ".tmp");
  auto file = os::create_new_file(temporary);
  if (!file) return fail(LOCK_HELD_MESSAGE);
  if (auto written = write_whole(*file, lock_record_text(os::current_pid(), unix_now(), os::process_creation_mark(os::current_pid()))); !written) {
    (void)os::remove_file(temporary);  // a partial record is never seen as a lock
    return written;
  }
  if (auto placed = os::place_new_file(temporary, lock); !placed) {
    (void)os::remove_file(temporary);
    return fail(LOCK_HELD_MESSAGE);
  }
  return {};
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

bool names_no_possible_owner(const Json& record) {
  const Json& pid = member(record, "pid");
  if (!pid.is_number_unsigned()) return false;
  const auto value = pid.get<std::uint64_t>();
  return value == 0 || value > std::numeric_limits<std::uint32_t>::max();
}

Result<bool> lock_writer_running(std::uint32_t pid, const Json& at, const Json& created) {
  auto running = os::process_running(pid);
  if (running) {
    if (!*running) return false;
    if (created.is_string()) {
      // Fixed when the process was made, in the system's own units: a clock stepped back or
      // forward since changes nothing.
      const auto mark = os::process_creation_mark(pid);
      return !mark || *mark == created.get<std::string>();
    }
    if (!at.is_number_unsigned()) return true;
    // A process cannot have written a lock before it existed: one started later reuses the id.
    const auto started = os::process_start_time(pid);
    const auto taken = at.get<std::uint64_t>();
    const auto slack = static_cast<std::uint64_t>(LOCK_CLOCK_SLACK_SECONDS);
    if (started && *started >= 0 && taken <= std::numeric_limits<std::uint64_t>::max() - slack &&
        static_cast<std::uint64_t>(*started) > taken + slack)
      return false;
    return true;
  }
  if (running.error().opened) return fail("Cannot read the previous writer status");
  return fail("Cannot establish whether the previous writer stopped: " + os::system_error_text(running.error().code));
}

Result<bool> lock_record_writer_running(std::uint32_t pid, const Json& record) {
  return lock_writer_running(pid, member(record, "at"), member(record, LOCK_WRITER_CREATED_MEMBER));
}

}  // namespace corvane
