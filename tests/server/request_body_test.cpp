/*
 * Checks how a request's body length is decided before any body is read. parse_content_length
 * turns a header value into a number and gives 0 for whatever it cannot take;
 * acceptable_body_length applies that to a whole head and returns no value when the body must be
 * refused. A malformed length is therefore an empty body, not a refusal.
 */
#include "server/request_body.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ParseContentLength, AcceptsOnlyAnOptionalPlusAndDigitsThatFit) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t length;
  };
  // The largest 64-bit value is still read; one more gives 0 instead of wrapping or clamping.
  const Case cases[] = {
      {"5", 5},
      {"+5", 5},
      {"007", 7},
      {"16384", 16384},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"99999999999999999999999", 0},
      {std::nullopt, 0},
      {"", 0},
      {"+", 0},
      {"-1", 0},
      {"++1", 0},
      {"12a", 0},
      {"1 2", 0},
      {"0x10", 0},
      {"\xD9\xA3", 0},  // a digit of another script
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_content_length(c.value), c.length) << (c.value ? *c.value : "(none)");
}

// Skips the parser, so names must be given in lowercase as the parser would leave them.
RequestHead head_with(std::vector<std::pair<std::string, std::string>> headers) {
  RequestHead head{"POST", "/t/stop", std::move(headers)};
  return head;
}

TEST(AcceptableBodyLength, RefusesAboveTheLimitOrAnyTransferEncoding) {
  // The limit itself is accepted: 16384 passes and 16385 does not.
  EXPECT_EQ(acceptable_body_length(head_with({{"content-length", "16384"}})), 16384u);
  EXPECT_EQ(acceptable_body_length(head_with({{"content-length", "16385"}})), std::nullopt);
  EXPECT_EQ(acceptable_body_length(head_with({})), 0u);
  // Too big for 64 bits counts as 0, not as too large.
  EXPECT_EQ(acceptable_body_length(head_with({{"content-length", "18446744073709551616"}})), 0u);
  // The first header counts.
  EXPECT_EQ(acceptable_body_length(head_with({{"content-length", "2"}, {"content-length", "99999"}})), 2u);
  EXPECT_EQ(acceptable_body_length(head_with({{"content-length", "99999"}, {"content-length", "2"}})),
            std::nullopt);
  // The presence of transfer-encoding is enough to refuse, whatever its value, even an empty one.
  EXPECT_EQ(acceptable_body_length(head_with({{"content-length", "2"}, {"transfer-encoding", "identity"}})),
            std::nullopt);
  EXPECT_EQ(acceptable_body_length(head_with({{"transfer-encoding", ""}})), std::nullopt);
  // A blank before the colon makes another name.
  EXPECT_EQ(acceptable_body_length(head_with({{"content-length ", "99999"}})), 0u);
}

}  // namespace
}  // namespace corvane
