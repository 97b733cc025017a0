/*
 * Compares a whole 200 response head byte for byte, the shared protective lines included, then
 * only the opening lines for the error statuses, which share the reason "Error".
 */
#include "server/response.h"

#include <gtest/gtest.h>

#include "support/protective_headers.h"

namespace corvane {
namespace {

TEST(ResponseHeadText, IsTheFixedBlockInOrderWithReasonByStatus) {
  EXPECT_EQ(response_head_text(200, "application/json", 16),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 16\r\n"
            + std::string(test::PROTECTIVE_HEADER_LINES) +
            "\r\n");
  // A length of 0 is still written out as a header.
  for (int status : {400, 403, 404, 405, 413, 415})
    EXPECT_TRUE(response_head_text(status, "text/plain", 0)
                    .starts_with("HTTP/1.1 " + std::to_string(status) + " Error\r\nContent-Type: text/plain\r\n"
                                 "Content-Length: 0\r\n"))
        << status;
}

}  // namespace
}  // namespace corvane
