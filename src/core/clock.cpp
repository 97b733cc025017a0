#include "core/clock.h"

#include <array>

#include "platform/os.h"
#include "util/text.h"

namespace corvane {

std::uint64_t unix_now() {
  auto since = os::system_time_since_epoch();
  // A clock before 1970 is not a state the program can work in.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<std::string> try_random_hex() {
  std::array<std::uint8_t, 24> bytes{};
  if (!os::random_bytes(bytes)) return std::nullopt;
  return hex_lower(bytes);
}

std::string random_hex() {
  auto hex = try_random_hex();
  if (!hex) {
    os::write_stderr("System random generator unavailable\n");
    os::exit_process(1);
  }
  return *hex;
}

}  // namespace corvane
