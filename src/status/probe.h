#pragma once
// The connection probe: whether an installed tool's files match the kit and its packaged MCP
// servers start and complete discovery.
#include <string_view>

#include "app/context.h"
#include "util/json.h"

namespace corvane {

// The answer object, or the message of the first failing step. An id the kit does not know is
// "Unknown collection tool"; the directory tool answers at once without asking the host.
Result<Json> probe_tool(SetupContext& context, std::string_view id);

}  // namespace corvane
