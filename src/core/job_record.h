#pragma once
// The job record the page polls to follow an installation: one JSON object, owned together with
// the mutex that guards it. Every member function is safe to call from several threads at once;
// the mutex is held only for the in-memory step itself, never across file, process or network
// work, so a state request never waits on a running host command.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/thread_annotations.h"
#include "util/json.h"

namespace corvane {

// Event statuses.
inline constexpr std::string_view EVENT_WORKING = "working";
inline constexpr std::string_view EVENT_COMPLETE = "complete";
inline constexpr std::string_view EVENT_FAILED = "failed";

// Event reasons: what a reader (the page, an exit code, a deployment tool's log) acts on, stable
// whatever the message says.
inline constexpr std::string_view REASON_WORKING = "working";
inline constexpr std::string_view REASON_WAITING = "waiting";
// A working event: the job mended a host that could not list its plugins.
inline constexpr std::string_view REASON_HOST_MENDED = "host-mended";
inline constexpr std::string_view REASON_INSTALLED = "installed";
inline constexpr std::string_view REASON_ALREADY_INSTALLED = "already-installed";
inline constexpr std::string_view REASON_NEWER_PRESERVED = "newer-preserved";
inline constexpr std::string_view REASON_DISABLED_PRESERVED = "disabled-preserved";
inline constexpr std::string_view REASON_REMOVED = "removed";
inline constexpr std::string_view REASON_NOT_INSTALLED = "not-installed";
inline constexpr std::string_view REASON_FOREIGN_PRESERVED = "foreign-preserved";
inline constexpr std::string_view REASON_REPAIRED = "repaired";
inline constexpr std::string_view REASON_INTACT = "intact";
inline constexpr std::string_view REASON_LOCK_HELD = "lock-held";
inline constexpr std::string_view REASON_HOST_CHANGED = "host-changed";
inline constexpr std::string_view REASON_FAILED = "failed";

// Job kinds, as the record's "kind" names them.
inline constexpr std::string_view JOB_INSTALL = "install";
inline constexpr std::string_view JOB_REMOVE = "remove";
inline constexpr std::string_view JOB_REPAIR = "repair";

class JobRecord {
 public:
  // {"events": []}: the record before the first job of a run.
  JobRecord();
  JobRecord(const JobRecord&) = delete;
  JobRecord& operator=(const JobRecord&) = delete;

  static Json initial();

  // Replaces the record with a fresh running job of `kind` (JOB_INSTALL, JOB_REMOVE, JOB_REPAIR):
  // "kind", "startedAt" now, "work" the ids of the tools it will run in their order (so a reader
  // can tell how far it has come), no events, "current" null, "complete" false. Events of an
  // earlier job are dropped.
  void begin(std::string_view kind, const std::vector<std::string>& work = {});

  // Appends {"at", "id", "message", "reason", "status"} to "events" and sets "current" to `id`.
  void append_event(std::string_view id, std::string_view status, std::string_view reason,
                    std::string_view message);

  // Marks the record complete with "finishedAt" now. The job clears `busy` afterwards.
  void finish();

  // A copy of the whole record, taken under the lock.
  Json copy() const;

  // Called with each event right after it was appended, on the appending thread and outside the
  // lock (an observer may block, for example on a full output pipe, without holding up readers).
  // Replaces an earlier observer; an empty function removes it.
  using EventObserver = std::function<void(const Json& event)>;
  void observe_events(EventObserver observer);

 private:
  mutable std::mutex mutex_;
  Json record_ GUARDED_BY(mutex_);
  EventObserver observer_ GUARDED_BY(mutex_);
};

}  // namespace corvane
