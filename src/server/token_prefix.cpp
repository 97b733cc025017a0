#include "server/token_prefix.h"

namespace corvane {

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early-exit comparison.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::optional<std::string_view> route_after_prefix(std::string_view target, std::string_view access_token) {
  // The prefix's length is public (the token's length is fixed); only its bytes are secret.
  const std::size_t length = access_token.size() + 2;
  if (target.size() < length) return std::nullopt;
  const bool slashes = target.front() == '/' && target[length - 1] == '/';
  const bool token = constant_time_equal(target.substr(1, access_token.size()), access_token);
  if (!(slashes & token)) return std::nullopt;
  return target.substr(length);
}

}  // namespace corvane
