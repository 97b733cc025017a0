/*
 * Turns a front's request into the ids a job works on, or stops at the first rule broken, with the
 * list's size checked before any id is looked up.
 */
#include "install/job_selection.h"

namespace corvane {

Result<std::vector<std::string>> check_selection(const JobKind& kind, const Collection& collection,
                                                 const std::vector<std::string>& ids, bool all) {
  if (all) {
    std::vector<std::string> every;
    auto tools = collection_tools(collection);
    if (!tools) return fail(tools.error());
    for (const Json& tool : tools->get()) {
      auto id = required_string(tool, "id");
      if (!id) return fail(id.error());
      every.push_back(std::move(*id));
    }
    return every;
  }
  if (ids.size() > COLLECTION_TOOL_COUNT) return fail("Too many tool ids: at most " + std::to_string(COLLECTION_TOOL_COUNT));
  if (ids.empty() && !kind.empty_selection_allowed) return fail("Choose at least one tool");
  for (const std::string& id : ids) {
    if (!find_tool(collection, id)) return fail("Unknown tool id: " + id);
    // Reached only for a list that names its tools: with `all` the function has returned above, so
    // the directory tool passes there for every kind.
    if (kind.directory_tool_only_with_all && id == DIRECTORY_TOOL_ID) return fail(std::string(kind.directory_tool_refusal));
  }
  return ids;
}

}  // namespace corvane
