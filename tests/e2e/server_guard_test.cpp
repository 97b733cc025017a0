// Who gets past the guard, the access-token prefix and the method test.
#include <gtest/gtest.h>

#include "e2e/server_fixture.h"

namespace corvane::test {
namespace {

class ServerGuard : public ServedProgramTest {};

// Host must match the printed address exactly. Origin and Sec-Fetch-Site may be missing, but a
// wrong value in either is refused even when the path carries the right token.
TEST_F(ServerGuard, OnlyTheOwnPageInALocalBrowserIsServed) {
  // Just the request line: a case adds its own headers and the blank line that ends the head.
  const std::string page = "GET " + address().prefix + " HTTP/1.1\r\n";
  const std::string origin = "Origin: " + address().origin + "\r\n";
  const std::string port = std::to_string(address().port);
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"the page's own request", page + host_line() + origin + "Sec-Fetch-Site: same-origin\r\n\r\n", 200},
      {"typed into the address bar", page + host_line() + "Sec-Fetch-Site: none\r\n\r\n", 200},
      {"no origin and no fetch site", page + host_line() + "\r\n", 200},
      {"header names in any case", page + "HOST: " + address().host + "\r\nsec-fetch-site: none\r\n\r\n", 200},
      {"loopback host by name", page + "Host: localhost:" + port + "\r\n" + origin + "\r\n", 403},
      {"no host", page + origin + "Sec-Fetch-Site: same-origin\r\n\r\n", 403},
      {"first host counts", page + "Host: example.com\r\n" + host_line() + "\r\n", 403},
      {"other origin on a route that does not exist",
       "GET " + address().prefix + "no-such-route HTTP/1.1\r\n" + host_line() + "Origin: http://localhost:" + port + "\r\n\r\n", 403},
      {"other origin scheme", page + host_line() + "Origin: https://" + address().host + "\r\n\r\n", 403},
      {"other origin port", page + host_line() + "Origin: http://127.0.0.1:" + std::to_string(address().port + 1) + "\r\n\r\n", 403},
      {"cross-site", page + host_line() + origin + "Sec-Fetch-Site: cross-site\r\n\r\n", 403},
      {"same-site", page + host_line() + "Sec-Fetch-Site: same-site\r\n\r\n", 403},
      {"guard before the prefix", "GET /elsewhere HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 403},
  };
  for (const Case& c : cases) {
    auto answer = send(c.request);
    EXPECT_EQ(answer.status, c.status) << c.what;
    // A refusal reads the same whatever caused it, so the reply does not tell the caller which
    // header was wrong.
    if (c.status == 403) {
      EXPECT_EQ(answer.body, "Local setup access only") << c.what;
      EXPECT_EQ(answer.header("content-type"), "text/plain") << c.what;
    } else {
      EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8") << c.what;
    }
  }
}

TEST_F(ServerGuard, PrefixIsTestedBeforeTheMethodAndRouteNamesAreExact) {
  const std::string prefix = address().prefix;
  std::string wrong_token = prefix;
  // The prefix ends in a slash, so size() - 2 is the last character of the token. It becomes '0',
  // or '1' where it already was '0': a token ending in 7 then ends in 0, one ending in 0 ends in
  // 1. The length stays the same and the result always differs from the real token.
  wrong_token[wrong_token.size() - 2] = wrong_token[wrong_token.size() - 2] == '0' ? '1' : '0';
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
  };
  // PUT gives 405 under the prefix but 404 at /elsewhere, which shows the prefix being tested
  // first. Methods are case-sensitive, and a GET for install is 404 because that name exists for
  // POST alone.
  const Case cases[] = {
      {"GET", prefix.substr(0, prefix.size() - 1), 404, "Not found"},
      {"GET", "/", 404, "Not found"},
      {"GET", wrong_token, 404, "Not found"},
      {"GET", wrong_token + "state", 404, "Not found"},
      {"GET", prefix + "state?x=1", 404, "Not found"},
      {"GET", prefix + "STATE", 404, "Not found"},
      {"GET", prefix + "install", 404, "Not found"},
      {"GET", prefix + "index.html", 404, "Not found"},
      {"PUT", prefix + "state", 405, "Unsupported method"},
      {"PUT", "/elsewhere", 404, "Not found"},
      {"get", prefix, 405, "Unsupported method"},
      {"post", prefix + "stop", 405, "Unsupported method"},
      {"HEAD", prefix, 405, "Unsupported method"},
      {"OPTIONS", prefix + "install", 405, "Unsupported method"},
  };
  for (const Case& c : cases) {
    // The correct Host takes the request past the guard, so the status comes from the prefix,
    // method or route test.
    auto answer = send(c.method + " " + c.target + " HTTP/1.1\r\n" + host_line() + "\r\n");
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(answer.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(answer.header("content-type"), "text/plain") << c.method << " " << c.target;
  }
  // Nothing of this closed the program.
  EXPECT_EQ(page("GET", "").status, 200);
}

}  // namespace
}  // namespace corvane::test
