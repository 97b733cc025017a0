#pragma once
// The receipt: the summary of the kit's last finished job, one file per kit in the data directory
// (kit_receipt_path in core/kit_identity.h; read it with read_kit_receipt).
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

// What a job's receipt says of the tools the user chose: an install remembers its request; a
// removal keeps what the previous receipt said and adds each tool it took out (the page offers it
// unticked from then on); a repair changes no one's choice and keeps the previous receipt's.
enum class ReceiptExclusions { from_request, kept_adding_removed, kept };

// The ids of the kit's tools that `requested` (the ids as the install route passed them) does
// not name, in manifest order; "corvane-tools" is never excluded.
Json receipt_exclusions(const Collection& collection, const std::vector<std::string>& requested);

// The receipt object of a job of `kind` (its name: "install", "remove", "repair") observed at
// `now`; "previousObservedAt" copies the previous receipt's "observedAt" whatever its type (null
// when absent). With `exclusions` from_request "excluded" is the kit's tools `requested` leaves
// out; with kept it is the previous receipt's "excluded" (an empty list when there is none);
// kept_adding_removed adds to that each tool the job ended complete (removed, or not there),
// except the directory tool, once.
Json build_receipt(const Collection& collection, std::string_view kind, ReceiptExclusions exclusions,
                   const std::vector<ToolOutcome>& outcomes, const std::vector<std::string>& requested,
                   const Json& previous_receipt, std::uint64_t now);

// Builds the receipt now and writes it to this kit's receipt file with write_json_atomically, whose
// failure text it passes on.
Result<void> write_receipt(const SetupContext& context, std::string_view kind, ReceiptExclusions exclusions,
                           const std::vector<ToolOutcome>& outcomes, const std::vector<std::string>& requested,
                           const Json& previous_receipt);

}  // namespace corvane
