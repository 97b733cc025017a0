/*
 * Compares three request headers with the program's own origin and refuses at the first mismatch.
 */
#include "server/guard.h"

namespace corvane {

bool guard_request(const RequestHead& head, std::string_view origin) {
  std::string_view expected_host = origin;
  if (expected_host.starts_with("http://")) expected_host.remove_prefix(7);

  // Header values are stored trimmed.
  const auto host = header_value(head, "host");
  // A missing host is refused, whereas the two headers tested below may be absent.
  if (!host || *host != expected_host) return false;
  if (const auto from = header_value(head, "origin"); from && *from != origin) return false;
  if (const auto site = header_value(head, "sec-fetch-site");
      site && *site != "same-origin" && *site != "none")
    return false;
  return true;
}

}  // namespace corvane
