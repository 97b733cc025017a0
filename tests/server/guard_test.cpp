/*
 * Parses hand-written header blocks into a RequestHead and checks the yes or no guard_request
 * gives for each against one fixed origin. Host must be present and equal the origin's host and
 * port, while Origin and Sec-Fetch-Site may be absent but refuse the request when they hold a
 * wrong value. Going through the real parser brings its lowercased names and trimmed values into
 * the result.
 */
#include "server/guard.h"

#include <gtest/gtest.h>

#include "server/request_head.h"

namespace corvane {
namespace {

constexpr std::string_view kOrigin = "http://127.0.0.1:41234";

TEST(GuardRequest, AllowsOnlyTheOwnPageInALocalBrowser) {
  struct Case {
    const char* what;
    std::string head;
    bool allowed;
  };
  // HOST is lowercased to a second host header, and only the first counts, so that row is allowed.
  // "Host " keeps its blank, is another name, and leaves the request without a host.
  const Case cases[] = {
      {"page request", "Host: 127.0.0.1:41234\r\nOrigin: http://127.0.0.1:41234\r\nSec-Fetch-Site: same-origin\r\n", true},
      {"no origin, no fetch site", "Host: 127.0.0.1:41234\r\n", true},
      {"typed address", "Host: 127.0.0.1:41234\r\nSec-Fetch-Site: none\r\n", true},
      {"host with blanks around", "Host:   127.0.0.1:41234  \r\n", true},
      {"host by name", "Host: localhost:41234\r\n", false},
      {"host without port", "Host: 127.0.0.1\r\n", false},
      {"other port", "Host: 127.0.0.1:41235\r\n", false},
      {"host in capitals", "Host: 127.0.0.1:41234\r\nHOST: evil\r\n", true},
      {"first host counts", "Host: evil\r\nHost: 127.0.0.1:41234\r\n", false},
      {"missing host", "Origin: http://127.0.0.1:41234\r\n", false},
      {"host name with blank", "Host : 127.0.0.1:41234\r\n", false},
      {"other scheme", "Host: 127.0.0.1:41234\r\nOrigin: https://127.0.0.1:41234\r\n", false},
      {"other origin host", "Host: 127.0.0.1:41234\r\nOrigin: http://localhost:41234\r\n", false},
      {"other origin port", "Host: 127.0.0.1:41234\r\nOrigin: http://127.0.0.1:1\r\n", false},
      {"null origin", "Host: 127.0.0.1:41234\r\nOrigin: null\r\n", false},
      {"origin with slash", "Host: 127.0.0.1:41234\r\nOrigin: http://127.0.0.1:41234/\r\n", false},
      {"first origin counts", "Host: 127.0.0.1:41234\r\nOrigin: http://x\r\nOrigin: http://127.0.0.1:41234\r\n", false},
      {"cross-site", "Host: 127.0.0.1:41234\r\nSec-Fetch-Site: cross-site\r\n", false},
      {"same-site", "Host: 127.0.0.1:41234\r\nSec-Fetch-Site: same-site\r\n", false},
      {"fetch site in capitals", "Host: 127.0.0.1:41234\r\nSec-Fetch-Site: Same-Origin\r\n", false},
      {"empty fetch site", "Host: 127.0.0.1:41234\r\nSec-Fetch-Site:\r\n", false},
  };
  for (const Case& c : cases) {
    // Each row ends its own lines, so the last CRLF added here is the blank line.
    auto head = parse_request_head("GET /t/ HTTP/1.1\r\n" + c.head + "\r\n");
    // A head that failed to parse must not pass for a refusal by the guard.
    ASSERT_TRUE(head) << c.what;
    EXPECT_EQ(guard_request(*head, kOrigin), c.allowed) << c.what;
  }
}

}  // namespace
}  // namespace corvane
