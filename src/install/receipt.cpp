/*
 * Turns a finished job's outcomes into one JSON object and writes it to the kit's receipt file.
 * write_receipt only adds the current time and the path; build_receipt works from its arguments
 * alone, so the same input gives the same object. The caller passes in the previous receipt, whose
 * exclusions a removal or repair carries forward.
 */
#include "install/receipt.h"

#include <algorithm>

#include "core/kit_identity.h"
#include "core/record_write.h"

namespace corvane {

Json receipt_exclusions(const Collection& collection, const std::vector<std::string>& requested) {
  Json excluded = Json::array();
  auto tools = collection_tools(collection);
  // A collection whose tool list cannot be had gives an empty list instead of an error, so the
  // receipt is still built.
  if (!tools) return excluded;
  for (const Json& tool : tools->get()) {
    const Json& id = member(tool, "id");
    if (id.is_string()) {
      const auto& text = id.get_ref<const std::string&>();
      if (text == DIRECTORY_TOOL_ID || std::ranges::find(requested, text) != requested.end()) continue;
    }
    // An id that is not a string cannot match a request, so it is listed as it stands.
    excluded.push_back(id);
  }
  return excluded;
}

Json build_receipt(const Collection& collection, std::string_view kind, ReceiptExclusions exclusions,
                   const std::vector<ToolOutcome>& outcomes, const std::vector<std::string>& requested,
                   const Json& previous_receipt, std::uint64_t now) {
  Json outcome_list = Json::array();
  for (const ToolOutcome& outcome : outcomes)
    outcome_list.push_back(
        {{"id", outcome.id}, {"message", outcome.message}, {"reason", outcome.reason}, {"status", outcome.status}});
  Json excluded = receipt_exclusions(collection, requested);
  if (exclusions != ReceiptExclusions::from_request) {
    const Json& kept = member(previous_receipt, "excluded");
    // With kept_adding_removed, a previous list of ["a"] and outcomes a complete, b complete, c
    // failed give ["a", "b"]: a is already listed and c did not end complete.
    excluded = kept.is_array() ? kept : Json::array();
    for (const ToolOutcome& outcome : outcomes) {
      // With kept, the loop stops on its first pass and the previous list stays unchanged.
      if (exclusions != ReceiptExclusions::kept_adding_removed) break;
      if (outcome.status != EVENT_COMPLETE || outcome.id == DIRECTORY_TOOL_ID) continue;
      const Json id(outcome.id);
      if (std::ranges::none_of(excluded, [&](const Json& listed) { return json_equal(listed, id); }))
        excluded.push_back(id);
    }
  }
  return Json{{"collectionVersion", COLLECTION_VERSION},
              {"dataPreserved", true},
              {"excluded", std::move(excluded)},
              {"hostConversationUse", "unverified"},
              {"kind", kind},
              {"observedAt", now},
              {"outcomes", std::move(outcome_list)},
              {"previousObservedAt", member(previous_receipt, "observedAt")}};
}

Result<void> write_receipt(const SetupContext& context, std::string_view kind, ReceiptExclusions exclusions,
                           const std::vector<ToolOutcome>& outcomes, const std::vector<std::string>& requested,
                           const Json& previous_receipt) {
  const Json receipt =
      build_receipt(context.collection, kind, exclusions, outcomes, requested, previous_receipt, unix_now());
  return write_json_atomically(kit_receipt_path(context), receipt);
}

}  // namespace corvane
