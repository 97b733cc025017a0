/*
 * Keeps the job record that worker code fills and readers copy, and supplies the time and random
 * text used with it. A job calls begin_job_record, then append_job_event for its steps, then
 * finish_job_record. These and copy_job_record take job_lock, so a copy never shows a half-made
 * change.
 */
#include "app/context.h"

#include <array>

#include "platform/os.h"
#include "util/text.h"

namespace corvane {

Json SetupContext::initial_job_record() { return Json{{"events", Json::array()}}; }

void append_job_event(SetupContext& context, std::string_view id, std::string_view status,
                      std::string_view message) {
  // Built before the lock is taken, so job_lock covers only the change to the record.
  Json event = {{"id", id}, {"status", status}, {"message", message}, {"at", unix_now()}};
  std::lock_guard lock(context.job_lock);
  context.job["current"] = id;
  Json& events = context.job["events"];
  // A record whose "events" is absent or of another type gets an empty array, so the append always
  // has one.
  if (!events.is_array()) events = Json::array();
  events.push_back(std::move(event));
}

void begin_job_record(SetupContext& context) {
  Json record = {{"startedAt", unix_now()}, {"events", Json::array()}, {"current", nullptr},
                 {"complete", false}};
  std::lock_guard lock(context.job_lock);
  context.job = std::move(record);
}

void finish_job_record(SetupContext& context) {
  const std::uint64_t now = unix_now();
  std::lock_guard lock(context.job_lock);
  context.job["complete"] = true;
  context.job["finishedAt"] = now;
}

Json copy_job_record(SetupContext& context) {
  std::lock_guard lock(context.job_lock);
  return context.job;
}

std::uint64_t unix_now() {
  auto since = os::system_time_since_epoch();
  // A clock before 1970 is not a state the program can work in.
  if (since.count() < 0) return 0;
  // The cast drops the fraction: 1.9 seconds becomes 1.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<std::string> try_random_hex() {
  std::array<std::uint8_t, 24> bytes{};
  if (!os::random_bytes(bytes)) return std::nullopt;
  return hex_lower(bytes);
}

std::string random_hex() {
  auto hex = try_random_hex();
  // The dereference below relies on this branch ending the process.
  if (!hex) {
    os::write_stderr("Windows random generator unavailable\n");
    os::exit_process(1);
  }
  return *hex;
}

}  // namespace corvane
