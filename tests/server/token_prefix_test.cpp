/*
 * Checks the two steps that tie a request target to the token: route_after_prefix returns what
 * follows "/token/", or no value if the target does not begin with it, and constant_time_equal
 * compares two byte strings. An empty route is a match, so callers must tell it from no value.
 */
#include "server/token_prefix.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(RouteAfterPrefix, IsTheRestOfATargetThatBeginsWithTheWholePrefix) {
  const std::string prefix = "/" + kToken + "/";
  EXPECT_EQ(route_after_prefix(prefix, kToken), "");
  EXPECT_EQ(route_after_prefix(prefix + "state", kToken), "state");
  EXPECT_EQ(route_after_prefix(prefix + "state?x=1", kToken), "state?x=1");
  EXPECT_EQ(route_after_prefix(prefix + "a/b", kToken), "a/b");

  // Without its closing slash the prefix does not match.
  EXPECT_EQ(route_after_prefix(prefix.substr(0, prefix.size() - 1), kToken), std::nullopt);
  EXPECT_EQ(route_after_prefix("/" + kToken + "state", kToken), std::nullopt);
  EXPECT_EQ(route_after_prefix("x" + kToken + "/", kToken), std::nullopt);
  EXPECT_EQ(route_after_prefix("/", kToken), std::nullopt);
  EXPECT_EQ(route_after_prefix("", kToken), std::nullopt);
  // Letter case counts: position 10 holds an "a".
  std::string upper = kToken;
  upper[10] = 'A';
  EXPECT_EQ(route_after_prefix("/" + upper + "/", kToken), std::nullopt);
  // A difference in any single position is found.
  for (std::size_t i = 0; i < kToken.size(); ++i) {
    std::string other = kToken;
    other[i] = other[i] == '0' ? '1' : '0';
    EXPECT_EQ(route_after_prefix("/" + other + "/", kToken), std::nullopt) << i;
  }
}

TEST(ConstantTimeEqual, ComparesEveryByteAndTheLength) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  // The explicit lengths keep the null byte inside the views; a comparison stopping there would
  // call them equal.
  EXPECT_FALSE(constant_time_equal(std::string_view("a\0c", 3), std::string_view("a\0d", 3)));
}

}  // namespace
}  // namespace corvane
