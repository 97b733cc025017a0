/*
 * Pins the byte-level text helpers: UTF-8 repair and validation, Unicode white space, and hex
 * digests checked against known SHA-256 values.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include "platform/sha256.h"

namespace corvane {
namespace {

TEST(Text, InvalidUtf8IsReplacedPerMaximalSubpart) {
  // Literals such as "a\xFF" "b" are split because a hex escape would otherwise take the following
  // "b" as another digit.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated sequence: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_replace_invalid(c.in), c.out);
    // Valid text is exactly the text that replacement leaves unchanged, so the two functions must
    // agree on every row.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Text, TrimAndSplitUseUnicodeWhiteSpace) {
  // These are U+00A0 and U+3000, which a trim that knows only ASCII would leave in place.
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  EXPECT_EQ(trim_unicode(" \t\r\n" + nbsp + "a b" + ideographic), "a b");
  EXPECT_EQ(trim_unicode(" \n "), "");
  // The two spaces yield no empty entry between "GET" and "/x".
  EXPECT_EQ(split_unicode_whitespace("GET  /x\tHTTP/1.1"), (std::vector<std::string>{"GET", "/x", "HTTP/1.1"}));
  EXPECT_EQ(split_unicode_whitespace(" a" + nbsp + "b "), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(split_unicode_whitespace("   ").empty());
}

TEST(Text, DigestsAreLowercaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 0x00 and 0x0f must keep their leading zero, or the text would no longer be two digits a byte.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
}

}  // namespace
}  // namespace corvane
