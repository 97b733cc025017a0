// The access-token prefix of a request target.
#include "fuzz_input.h"
#include "server/token_prefix.h"

using namespace corvane;

namespace {
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target = fuzz::as_text(data, size);
  const auto route = route_after_prefix(target, kToken);
  if (route) {
    // A route is only ever found behind "/TOKEN/", as the tail of the target.
    fuzz::require(target.starts_with(std::string("/") + std::string(kToken) + "/"), "the prefix is there");
    fuzz::require(target.ends_with(*route), "the route is the target's tail");
  }
  fuzz::require(constant_time_equal(target, target), "equal to itself");
  const std::string other = std::string(target) + "x";
  fuzz::require(!constant_time_equal(target, other), "a longer text differs");
  return 0;
}
