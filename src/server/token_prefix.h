#pragma once
// The access-token prefix every request path must start with: "/", the token, "/".
#include <optional>
#include <string_view>

namespace corvane {

// The route name: `target` less the prefix, or none when `target` does not begin with it. The
// token is a secret, so its bytes are compared in time that does not depend on where the first
// difference lies.
std::optional<std::string_view> route_after_prefix(std::string_view target, std::string_view access_token);

// Equality of two texts of the same length, looking at every byte.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace corvane
