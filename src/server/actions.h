#pragma once
// The POST actions of the page: one per job kind ("install", "remove", "repair"), "probe",
// "recover" and "stop".
#include <string_view>

#include "core/context.h"
#include "platform/net.h"
#include "util/json.h"

namespace corvane {

// Answers the action `route` with its parsed request `body`: 200 with the action's object, or
// 400 {"error": message} when it is refused or fails; "Unknown action" for any other name.
void answer_action(os::Socket& connection, std::string_view route, const Json& body,
                   const SharedContext& context);

}  // namespace corvane
