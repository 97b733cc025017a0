#pragma once
// The connection probe: whether an installed tool's files match the kit and its packaged MCP
// servers start and complete discovery.
#include <string_view>

#include "core/context.h"
#include "util/json.h"

namespace corvane {

// The answer object, or the message of the first failing step. An id the kit does not know is
// "Unknown collection tool"; the directory tool answers at once without asking the host.
// Runs on a connection thread; safe alongside other probes and state requests.
//
// Interim: until the connection check lands, only the kit lookup and the directory tool answer.
Result<Json> probe_tool(SetupContext& context, std::string_view id);

}  // namespace corvane
