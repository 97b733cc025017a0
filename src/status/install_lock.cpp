#include "status/install_lock.h"

#include <chrono>
#include <limits>
#include <thread>

#include "core/clock.h"
#include "core/data_files.h"
#include "platform/files.h"
#include "platform/os.h"
#include "util/text.h"

namespace corvane {

namespace fs = std::filesystem;


std::string lock_record_text(std::uint32_t pid, std::uint64_t at, const std::optional<std::string>& created) {
  Json record{{"at", at}, {"pid", pid}};
  if (created) record[LOCK_WRITER_CREATED_MEMBER] = *created;
  return compact_text(record);
}

std::string system_lock_record_text(std::uint32_t pid, std::uint64_t at, const std::optional<std::string>& created) {
  Json record{{"at", at}, {"pid", pid}, {LOCK_SYSTEM_MEMBER, true}};
  if (created) record[LOCK_WRITER_CREATED_MEMBER] = *created;
  return compact_text(record);
}

bool written_under_system_lock(const Json& record) {
  return json_equal(member(record, LOCK_SYSTEM_MEMBER), Json(true));
}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    data_dir_ = std::move(other.data_dir_);
    record_ = std::move(other.record_);
    other.record_.clear();
  }
  return *this;
}

void InstallLock::release() {
  if (!lock_.held()) return;
  // Still under the system lock, so nobody else can be writing a record now; the check keeps a
  // record this holder did not write (an older setup's) where it is.
  const fs::path record = lock_record_path(data_dir_);
  if (auto bytes = os::read_file(record); bytes && *bytes == record_) (void)os::remove_file(record);
  record_.clear();
  lock_.release();
}

namespace {

Result<void> write_whole(os::WritableFile& file, std::string_view text) {
  if (auto written = file.write_all(text); !written) return written;
  if (auto flushed = file.flush_to_disk(); !flushed) return flushed;
  return file.close();
}

LockOutcome system_error(std::string error) {
  LockOutcome outcome;
  outcome.state = LockState::system_error;
  outcome.error = std::move(error);
  return outcome;
}

LockOutcome held(std::optional<Json> holder, bool ended = false) {
  LockOutcome outcome;
  outcome.state = LockState::held;
  outcome.holder = std::move(holder);
  outcome.holder_ended = ended;
  return outcome;
}

// The record in place, when there is one; its bytes as read.
std::optional<std::string> record_in_place(const fs::path& data_dir) {
  const fs::path path = lock_record_path(data_dir);
  if (!os::own_attributes(path)) return std::nullopt;
  auto bytes = os::read_file(path);
  // Present but unreadable: kept as an empty text, which judges as a record nobody can own.
  return bytes ? *bytes : std::string();
}

}  // namespace

struct LockTaking {
  static LockOutcome attempt(const fs::path& data_dir) {
    if (auto made = os::create_directories(data_dir); !made) return system_error(made.error());
    auto locked = os::try_lock_file(install_lock_file_path(data_dir));
    if (!locked) return system_error(locked.error());
    if (!*locked) {
      // The holder's record may not be written yet, or be gone already: then none is given.
      auto bytes = record_in_place(data_dir);
      std::optional<Json> holder;
      if (bytes) {
        if (auto parsed = parse_json(*bytes)) holder = std::move(*parsed);
      }
      return held(std::move(holder));
    }
    os::FileLock system_lock = std::move(**locked);

    LockOutcome outcome;
    if (auto bytes = record_in_place(data_dir)) {
      auto record = parse_json(*bytes);
      if (record && written_under_system_lock(*record)) {
        // Its writer held the system lock and no longer does: it has ended, for certain.
        const fs::path moved = data_dir / recovered_lock_name(random_hex());
        if (auto renamed = os::rename_path(lock_record_path(data_dir), moved); !renamed)
          return system_error(renamed.error());
        outcome.set_aside = SetAsideRecord{std::move(*record), moved};
      } else {
        // An older setup's record (or one that cannot be read) is never moved here: the lock reads as
        // held, and as held by a writer that ended when that is certain (nothing waits for it then).
        if (!record) return held(std::nullopt);
        auto pid = lock_owner_pid(*record);
        if (!pid) return held(std::move(*record));
        auto running = lock_record_writer_running(*pid, *record);
        const bool ended = running && !*running;
        return held(std::move(*record), ended);
      }
    }

    const std::string text =
        system_lock_record_text(os::current_pid(), unix_now(), os::process_creation_mark(os::current_pid()));
    const fs::path temporary = data_dir / lock_record_temporary_name(random_hex());
    auto file = os::create_new_file(temporary);
    if (!file) return system_error(file.error());
    if (auto written = write_whole(*file, text); !written) {
      (void)os::remove_file(temporary);  // a partial record is never seen as a lock
      return system_error(written.error());
    }
    if (auto placed = os::place_new_file(temporary, lock_record_path(data_dir)); !placed) {
      (void)os::remove_file(temporary);
      // Only an older setup, which takes no system lock, can have put a record there meanwhile.
      if (os::own_attributes(lock_record_path(data_dir))) return held(std::nullopt);
      return system_error(placed.error());
    }
    outcome.state = LockState::taken;
    outcome.lock.emplace(InstallLock(std::move(system_lock), data_dir, text));
    return outcome;
  }
};

LockOutcome try_take_install_lock(const fs::path& data_dir) { return LockTaking::attempt(data_dir); }

Result<void> remove_install_lock_file(const fs::path& data_dir) {
  const fs::path path = install_lock_file_path(data_dir);
  if (!os::exists(path)) return {};
  auto locked = os::try_lock_file(path);
  if (!locked) return fail(locked.error());
  if (!*locked) return {};
  return (*locked)->remove_locked_file(path);
}

LockOutcome wait_for_install_lock(const fs::path& data_dir, unsigned wait_seconds,
                                  const std::function<void()>& waiting) {
  LockOutcome outcome = try_take_install_lock(data_dir);
  if (outcome.state != LockState::held || wait_seconds == 0) return outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  if (waiting) waiting();
  if (outcome.holder_ended) return outcome;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(os::FILE_LOCK_RETRY_PAUSE);
    outcome = try_take_install_lock(data_dir);
    if (outcome.state != LockState::held || outcome.holder_ended) break;
  }
  return outcome;
}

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
