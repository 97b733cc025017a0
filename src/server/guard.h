#pragma once
// Whether a request comes from the program's own page in a local browser.
#include <string_view>

#include "server/request_head.h"

namespace corvane {

// Allowed when, tested in this order and each on the first header of its name: "host" equals
// the origin less "http://" exactly; "origin", when present, equals the origin exactly;
// "sec-fetch-site", when present, is "same-origin" or "none".
bool guard_request(const RequestHead& head, std::string_view origin);

}  // namespace corvane
