#pragma once
// The one SetupContext of a run: what start-up found, the job record the page polls, and the two
// flags that coordinate the threads.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace corvane {

struct SetupContext {
  std::filesystem::path kit_dir;
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> host_program;  // never searched again while running
  Json collection;                                    // the verified manifest, read-only

  // The job record; touched only under job_lock, never across file, process or network work.
  Json job = initial_job_record();
  std::mutex job_lock;

  std::atomic<bool> busy{false};            // an installation job runs
  std::atomic<bool> stop_requested{false};  // the page asked the program to close

  // {"events": []}: the record before the first job of a run.
  static Json initial_job_record();
};

using SharedContext = std::shared_ptr<SetupContext>;

// Event statuses.
inline constexpr std::string_view EVENT_WORKING = "working";
inline constexpr std::string_view EVENT_COMPLETE = "complete";
inline constexpr std::string_view EVENT_FAILED = "failed";

// Appends {"at", "id", "message", "status"} to the job's "events" and sets "current" to `id`.
void append_job_event(SetupContext& context, std::string_view id, std::string_view status,
                      std::string_view message);

// Replaces the job record with a fresh running job (startedAt now, no events, current null).
void begin_job_record(SetupContext& context);

// Marks the job record complete with finishedAt now. The caller clears `busy` afterwards.
void finish_job_record(SetupContext& context);

// A copy of the whole job record, taken under the lock.
Json copy_job_record(SetupContext& context);

// Whole seconds since 1970-01-01 00:00:00 UTC.
std::uint64_t unix_now();

// 24 random bytes as 48 lowercase hexadecimal digits; none when the generator fails.
std::optional<std::string> try_random_hex();

// As try_random_hex; a generator failure ends the process with "Windows random generator
// unavailable" on standard error (it is not expected once start-up made the access token).
std::string random_hex();

}  // namespace corvane
