#pragma once
// One accepted connection: read one request within the limits, answer it, close.
#include <string>

#include "core/context.h"
#include "server/connection_table.h"

namespace corvane {

// The connection thread's body. Always ends by leaving the table and closing the connection.
void serve_connection(TableConnection connection, std::string access_token, std::string origin,
                      SharedContext context);

}  // namespace corvane
