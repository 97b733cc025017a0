#pragma once
// The answer to one parsed request: the guard, the access-token prefix, the page's files, the
// state and report routes, and the actions (server/actions.h).
#include <string>
#include <string_view>

#include "core/context.h"
#include "platform/net.h"
#include "server/request_head.h"

namespace corvane {

// Writes exactly one answer, or none when the body cannot be read (the caller then closes the
// connection silently). `received` holds everything read so far; the body starts at
// `body_offset`. `origin` is "http://127.0.0.1:PORT".
void handle_request(os::Socket& connection, const RequestHead& head, std::string& received,
                    std::size_t body_offset, std::string_view access_token,
                    std::string_view origin, const SharedContext& context);

}  // namespace corvane
