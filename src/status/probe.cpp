#include "status/probe.h"

#include "collection/manifest.h"

namespace corvane {

// Interim probe until the connection check lands: the kit lookup and the directory tool only.
Result<Json> probe_tool(SetupContext& context, std::string_view id) {
  if (auto tool = find_tool(context.collection, id); !tool) return fail(tool.error());
  if (id == DIRECTORY_TOOL_ID)
    return Json{{"message", "Corvane Tools supplies a directory skill. Select it in a fresh chat."},
                {"status", "directory"}};
  return fail("Connection checks are not available in this build yet.");
}

}  // namespace corvane
