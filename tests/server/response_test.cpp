#include "server/response.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ResponseHeadText, IsTheFixedBlockInOrderWithReasonByStatus) {
  EXPECT_EQ(response_head_text(200, "application/json", 16),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 16\r\n"
            "Cache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "Content-Security-Policy: default-src 'self'; connect-src 'self'; img-src 'self' data:; "
            "style-src 'self'; script-src 'self'; frame-ancestors 'none'; form-action 'none'\r\n"
            "Connection: close\r\n"
            "\r\n");
  for (int status : {400, 403, 404, 405, 413, 415})
    EXPECT_TRUE(response_head_text(status, "text/plain", 0)
                    .starts_with("HTTP/1.1 " + std::to_string(status) + " Error\r\nContent-Type: text/plain\r\n"
                                 "Content-Length: 0\r\n"))
        << status;
}

}  // namespace
}  // namespace corvane
