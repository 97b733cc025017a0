// One request per connection over a real socket: head and body limits, slow and silent
// clients, and the exact header block of an answer.
#include <gtest/gtest.h>

#include "support/protective_headers.h"

#include <future>

#include "e2e/server_fixture.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

class ServerFraming : public ServedProgramTest {
 protected:
  // A GET of the page whose head, padded with one header, is exactly `size` bytes.
  std::string page_head_of_size(std::size_t size) const {
    const std::string start = "GET " + address().prefix + " HTTP/1.1\r\n" + host_line() + "X-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
  }

  // A POST of the route "state" (an action name that does not exist) with the page's headers,
  // `length_headers` and the raw `body` bytes.
  std::string post_state(const std::string& length_headers, const std::string& body) const {
    return "POST " + address().prefix + "state HTTP/1.1\r\n" + host_line() +
           "Content-Type: application/json\r\n" + length_headers + "\r\n" + body;
  }
};

TEST_F(ServerFraming, HeadMayFillTheLimitButNotOneByteMore) {
  auto at_limit = send(page_head_of_size(32768));
  EXPECT_EQ(at_limit.status, 200);
  auto over = send(page_head_of_size(32769));
  EXPECT_FALSE(over.answered) << over.bytes.substr(0, 80);
}

TEST_F(ServerFraming, RequestLineNeedsExactlyThreePieces) {
  const std::string prefix = address().prefix;
  EXPECT_EQ(send("GET  " + prefix + "\t HTTP/1.1\r\n" + host_line() + "\r\n").status, 200);
  EXPECT_EQ(send("  GET " + prefix + " HTTP/1.1  \r\n" + host_line() + "\r\n").status, 200);
  EXPECT_EQ(send("GET\xC2\xA0" + prefix + " HTTP/1.1\r\n" + host_line() + "\r\n").status, 200);
  for (const std::string& line : {"GET " + prefix + " x HTTP/1.1", "GET " + prefix, std::string()}) {
    auto answer = send(line + "\r\n" + host_line() + "\r\n", 10s);
    EXPECT_FALSE(answer.answered) << line;
  }
}

TEST_F(ServerFraming, HeadSentOneByteAtATimeIsAnswered) {
  auto answer = http_exchange(address().port, page_request(address(), "GET", "app.js"), 1, 2ms);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "application/javascript");
}

TEST_F(ServerFraming, EveryAnswerCarriesTheFullHeaderBlock) {
  auto answer = page("GET", "no-such-route");
  EXPECT_EQ(answer.bytes,
            "HTTP/1.1 404 Error\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 9\r\n"
            + std::string(test::PROTECTIVE_HEADER_LINES) +
            "\r\n"
            "Not found");
  auto refused = send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.head.substr(0, refused.head.find("\r\n")), "HTTP/1.1 403 Error");
  EXPECT_EQ(refused.header("connection"), "close");
  EXPECT_EQ(refused.header("cache-control"), "no-store");
  EXPECT_EQ(refused.header("content-length"), "23");
}

TEST_F(ServerFraming, BodyIsTheDeclaredLengthWithinTheLimits) {
  const std::string unknown_action = R"({"error":"Unknown action"})";
  const std::string large_json = "{\"x\":\"" + std::string(16384 - 8, 'a') + "\"}";
  ASSERT_EQ(large_json.size(), 16384u);
  struct Case {
    const char* what;
    std::string length_headers;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"exact length", "Content-Length: 2\r\n", "{}", 400, unknown_action},
      {"longer body is cut", "Content-Length: 2\r\n", "{}garbage", 400, unknown_action},
      {"plus sign", "Content-Length: +2\r\n", "{}", 400, unknown_action},
      {"first length counts", "Content-Length: 2\r\nContent-Length: 40\r\n", "{}", 400, unknown_action},
      {"name in capitals", "CONTENT-LENGTH: 2\r\n", "{}", 400, unknown_action},
      {"largest body", "Content-Length: 16384\r\n", large_json, 400, unknown_action},
      {"no length means empty", "", "{}", 400, "Invalid JSON"},
      {"blank before the colon is another name", "Content-Length : 2\r\n", "{}", 400, "Invalid JSON"},
      {"minus sign counts as 0", "Content-Length: -1\r\n", "{}", 400, "Invalid JSON"},
      {"beyond 64 bits counts as 0", "Content-Length: 18446744073709551616\r\n", "{}", 400, "Invalid JSON"},
      // Refused before any body byte is read: none is sent.
      {"one byte over the limit", "Content-Length: 16385\r\n", "", 413, "Request too large"},
      {"transfer encoding with a valid length", "Content-Length: 2\r\nTransfer-Encoding: identity\r\n", "{}", 413,
       "Request too large"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n", 413, "Request too large"},
  };
  for (const Case& c : cases) {
    auto answer = send(post_state(c.length_headers, c.body), 10s);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.body, c.answer) << c.what;
  }
}

TEST_F(ServerFraming, ShortBodyFromAClientThatStopsSendingIsNotAnswered) {
  auto started = std::chrono::steady_clock::now();
  auto answer = http_exchange_half_closed(address().port, post_state("Content-Length: 10\r\n", "{}"), 10s);
  EXPECT_FALSE(answer.answered) << answer.bytes;
  // The close is seen at once, not after the receive time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(page("GET", "").status, 200);
}

// The receive time-out is per read: silence of five seconds ends a connection unanswered, but
// shorter pauses do not. The cases run side by side so that the test takes one time-out.
TEST_F(ServerFraming, StalledClientsAreClosedUnansweredAfterTheReadTimeOut) {
  const int port = address().port;
  auto silent = std::async(std::launch::async, [&] { return http_exchange(port, "", 0, 0ms, 15s); });
  auto partial_head = std::async(std::launch::async, [&] {
    return http_exchange(port, "GET " + address().prefix + " HTTP/1.1\r\n", 0, 0ms, 15s);
  });
  auto short_body = std::async(std::launch::async, [&] {
    return http_exchange(port, post_state("Content-Length: 10\r\n", "{}"), 0, 0ms, 15s);
  });
  const std::string request = page_request(address(), "GET", "style.css");
  auto paused = std::async(std::launch::async, [&] {
    return http_exchange(port, request, request.size() / 3 + 1, 1500ms, 15s);
  });

  auto started = std::chrono::steady_clock::now();
  for (auto* pending : {&silent, &partial_head, &short_body}) {
    auto answer = pending->get();
    EXPECT_FALSE(answer.answered) << answer.bytes;
  }
  // Closed by the server, well before the client would have given up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
  auto answer = paused.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "text/css");
}

}  // namespace
}  // namespace corvane::test
