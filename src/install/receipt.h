#pragma once
// The receipt: receipt.json in the data directory, the summary of the last finished job.
#include <string>
#include <vector>

#include "core/context.h"
#include "collection/manifest.h"
#include "install/tool_result.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane {

// How one work-list entry ended.
struct ToolOutcome {
  std::string id;
  std::string status;  // EVENT_COMPLETE or EVENT_FAILED
  std::string message;
  std::string reason;  // the final event's reason
  OutcomeKind kind = OutcomeKind::complete;
};

// The ids of the kit's tools that `requested` (the ids as the install route passed them) does
// not name, in manifest order; "corvane-tools" is never excluded.
Json receipt_exclusions(const Collection& collection, const std::vector<std::string>& requested);

// The receipt object of a job of `kind` (JOB_INSTALL or JOB_REMOVE) observed at `now`;
// "previousObservedAt" copies the previous receipt's "observedAt" whatever its type (null when
// absent). An install's "excluded" is the kit's tools `requested` leaves out; a removal keeps the
// previous receipt's "excluded" (an empty list when there is none) and adds each tool it ended
// complete (removed, or not there), except the directory tool, once.
Json build_receipt(const Collection& collection, std::string_view kind, const std::vector<ToolOutcome>& outcomes,
                   const std::vector<std::string>& requested, const Json& previous_receipt, std::uint64_t now);

// Builds the receipt now and writes it to receipt.json with write_json_atomically, whose
// failure text it passes on.
Result<void> write_receipt(const SetupContext& context, std::string_view kind,
                           const std::vector<ToolOutcome>& outcomes, const std::vector<std::string>& requested,
                           const Json& previous_receipt);

}  // namespace corvane
