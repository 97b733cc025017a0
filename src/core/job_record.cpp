/*
 * Keeps one JSON object that follows a job from begin through its events to finish, with writers
 * and readers sharing it under one mutex and readers getting snapshots through copy.
 */
#include "core/job_record.h"

#include "core/clock.h"

namespace corvane {

JobRecord::JobRecord() : record_(initial()) {}

Json JobRecord::initial() { return Json{{"events", Json::array()}}; }

void JobRecord::begin(std::string_view kind, const std::vector<std::string>& work) {
  // Built before locking, so readers wait only for the move.
  Json fresh = {{"kind", kind}, {"startedAt", unix_now()}, {"work", work}, {"events", Json::array()},
                {"current", nullptr}, {"complete", false}};
  std::lock_guard lock(mutex_);
  record_ = std::move(fresh);
}

void JobRecord::append_event(std::string_view id, std::string_view status, std::string_view reason,
                             std::string_view message) {
  Json event = {{"id", id}, {"status", status}, {"reason", reason}, {"message", message}, {"at", unix_now()}};
  // Copied under the lock and called after its release: the mutex is not recursive, so an observer
  // that calls copy or observe_events from inside the lock would deadlock.
  EventObserver observer;
  {
    std::lock_guard lock(mutex_);
    record_["current"] = id;
    Json& events = record_["events"];
    if (!events.is_array()) events = Json::array();
    events.push_back(event);
    observer = observer_;
  }
  if (observer) observer(event);
}

void JobRecord::observe_events(EventObserver observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void JobRecord::finish() {
  const std::uint64_t now = unix_now();
  std::lock_guard lock(mutex_);
  record_["complete"] = true;
  record_["finishedAt"] = now;
}

Json JobRecord::copy() const {
  std::lock_guard lock(mutex_);
  return record_;
}

}  // namespace corvane
