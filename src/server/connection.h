#pragma once
// One accepted connection: read one request within the limits, answer it, close.
#include <string>

#include "core/context.h"
#include "platform/net.h"

namespace corvane {

// The connection thread's body. Always ends by closing the connection.
void serve_connection(os::Socket connection, std::string access_token, std::string origin,
                      SharedContext context);

}  // namespace corvane
