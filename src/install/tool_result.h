#pragma once
// How one tool of the work list ended: its kind (what exit codes and retries act on), the stable
// reason its final event carries, and the sentence the page shows.
#include <string>
#include <string_view>

#include "core/job_record.h"

namespace corvane {

enum class OutcomeKind {
  complete,       // the tool ended as asked, or was left as it was on purpose
  failed,         // anything else went wrong
  another_setup,  // another setup held the lock or changed the tool meanwhile: a retry ends well
};

struct ToolResult {
  OutcomeKind kind = OutcomeKind::complete;
  std::string reason = std::string(REASON_FAILED);
  std::string message;

  static ToolResult complete(std::string_view why, std::string text) {
    return {OutcomeKind::complete, std::string(why), std::move(text)};
  }
  static ToolResult failure(std::string text) {
    return {OutcomeKind::failed, std::string(REASON_FAILED), std::move(text)};
  }
  // `why` is REASON_LOCK_HELD or REASON_HOST_CHANGED.
  static ToolResult another_setup(std::string_view why, std::string text) {
    return {OutcomeKind::another_setup, std::string(why), std::move(text)};
  }

  // Another setup changed the tool (to `state`, as the page names states) while this job
  // prepared its work.
  static ToolResult host_changed(std::string_view state) {
    return another_setup(REASON_HOST_CHANGED,
                         "Host state changed to " + std::string(state) + "; preserved. Refresh before retrying.");
  }

  bool failed() const { return kind != OutcomeKind::complete; }
  std::string_view status() const { return failed() ? EVENT_FAILED : EVENT_COMPLETE; }
};

}  // namespace corvane
