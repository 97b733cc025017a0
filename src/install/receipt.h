#pragma once
// The receipt: receipt.json in the data directory, the summary of the last finished job.
#include <string>
#include <vector>

#include "core/context.h"
#include "collection/manifest.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane {

// How one work-list entry ended.
struct ToolOutcome {
  std::string id;
  std::string status;  // EVENT_COMPLETE or EVENT_FAILED
  std::string message;
};

// The ids of the kit's tools that `requested` (the ids as the install route passed them) does
// not name, in manifest order; "corvane-tools" is never excluded.
Json receipt_exclusions(const Collection& collection, const std::vector<std::string>& requested);

// The receipt object observed at `now`; "previousObservedAt" copies the previous receipt's
// "observedAt" whatever its type (null when absent).
Json build_receipt(const Collection& collection, const std::vector<ToolOutcome>& outcomes,
                   const std::vector<std::string>& requested, const Json& previous_receipt, std::uint64_t now);

// Builds the receipt now and writes it to receipt.json with write_json_atomically, whose
// failure text it passes on.
Result<void> write_receipt(const SetupContext& context, const std::vector<ToolOutcome>& outcomes,
                           const std::vector<std::string>& requested, const Json& previous_receipt);

}  // namespace corvane
