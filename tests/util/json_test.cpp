/*
 * Pins the rules of the JSON helpers: lookups that do not throw, equality stricter than the
 * library's own, stable text forms and bounded parse errors. Mostly each test runs a table of
 * inputs, with SCOPED_TRACE naming the row that failed.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include "util/text.h"

namespace corvane {
namespace {

// A missing key and a value that is no object give the same null, so a caller can look a member up
// without testing the type first.
TEST(Json, MemberYieldsNullOutsideObjects) {
  const Json object = {{"a", 1}};
  EXPECT_EQ(member(object, "a"), 1);
  EXPECT_TRUE(member(object, "b").is_null());
  EXPECT_TRUE(member(Json::array({1}), "a").is_null());
  EXPECT_TRUE(member(Json("text"), "a").is_null());
  EXPECT_TRUE(member(Json(), "a").is_null());
}

// The library's own == finds 1 and 1.0 equal; json_equal must not, at the top level or nested in
// arrays and objects.
TEST(Json, EqualityTellsTypesAndRepresentationsApart) {
  struct Case {
    const char* a;
    const char* b;
    // Among the rows, -1 against 18446744073709551615 catches a comparison that casts to unsigned,
    // where both would have the same bits. Array order counts, member order does not, and a null
    // member is not the same as an absent one.
    bool equal;
  } cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1.0", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"-1", "18446744073709551615", false},
      {"\"1\"", "1", false},
      {"\"a\"", "\"a\"", true},
      {"\"a\"", "\"A\"", false},
      {"null", "null", true},
      {"null", "false", false},
      {"[1, 2]", "[1, 2]", true},
      {"[1, 2]", "[1, 2.0]", false},
      {"[1, 2]", "[2, 1]", false},
      {"{\"a\": 1, \"b\": [true]}", "{\"b\": [true], \"a\": 1}", true},
      {"{\"a\": 1}", "{\"a\": 1.0}", false},
      {"{\"a\": 1}", "{\"a\": 1, \"b\": null}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(json_equal(Json::parse(c.a), Json::parse(c.b)), c.equal);
    // The swapped order is checked too, since a comparison that branches on the left side's type
    // could answer differently.
    EXPECT_EQ(json_equal(Json::parse(c.b), Json::parse(c.a)), c.equal);
  }
  // A signed and an unsigned integer of the same value are the same number.
  EXPECT_TRUE(json_equal(Json(std::int64_t{7}), Json(std::uint64_t{7})));
}

TEST(Json, RequiredStringRefusesEveryOtherType) {
  const Json object = Json::parse(R"({"s": "text", "e": "", "n": null, "i": 3, "o": {}, "a": []})");
  EXPECT_EQ(required_string(object, "s").value(), "text");
  // An empty string is still a string; refusing it is left to the caller.
  EXPECT_EQ(required_string(object, "e").value(), "");
  for (const char* key : {"n", "i", "o", "a", "absent"}) {
    SCOPED_TRACE(key);
    auto value = required_string(object, key);
    ASSERT_FALSE(value.has_value());
    // A wrong type and an absent key give the same message.
    EXPECT_EQ(value.error(), std::string("Missing ") + key);
  }
  EXPECT_EQ(required_string(Json::array(), "payload").error(), "Missing payload");
}

TEST(Json, TextFormsSortMembersAndReplaceInvalidUtf8) {
  Json value = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}};
  EXPECT_EQ(compact_text(value), R"({"alpha":{"a":null,"b":true},"zeta":1})");
  EXPECT_EQ(record_text(value), "{\n  \"alpha\": {\n    \"a\": null,\n    \"b\": true\n  },\n  \"zeta\": 1\n}");
  // The library's plain dump throws on invalid UTF-8, so compact_text has to ask for replacement:
  // the byte FF comes out as U+FFFD.
  EXPECT_EQ(compact_text(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

// The reader quotes the text it read last; an unterminated string of megabytes must not come
// back whole in a message that is sent again on every poll.
TEST(Json, ParseErrorsStayShortWhateverTheInput) {
  struct Case {
    const char* name;
    std::string text;
    bool cut;
  };
  const Case cases[] = {
      {"unterminated_ascii_string", "{\"a\": \"" + std::string(8 << 20, 'x'), true},
      {"unterminated_multibyte_string", "[\"" + [] {
         std::string s;
         // These are 100,000 two-byte characters, so a cut at a fixed byte count can fall in the
         // middle of one.
         for (int i = 0; i < 100000; ++i) s += "\xC3\xA9";
         return s;
       }(), true},
      {"long_garbage_number", "[" + std::string(100000, '1') + "x]", true},
      {"empty_input", "", false},
      {"trailing_comma", "{\"a\": 1,}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed.has_value());
    const std::string& message = parsed.error();
    EXPECT_TRUE(message.starts_with("[json.exception.")) << message;
    // The 3 extra bytes are the ellipsis U+2026, which is E2 80 A6 in UTF-8 and is added after the
    // cut.
    EXPECT_LE(message.size(), MAX_JSON_ERROR_BYTES + 3);
    EXPECT_EQ(utf8_replace_invalid(message), message) << "cut inside a character";
    // The ellipsis marks a shortened message only, so the short inputs must end without it.
    EXPECT_EQ(message.ends_with("\xE2\x80\xA6"), c.cut) << message;
  }
}

// Only white space may surround the document: a UTF-8 byte-order mark anywhere around it is
// refused, although the JSON library on its own skips one at the start.
TEST(Json, ByteOrderMarkIsNotWhiteSpace) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string text;
  };
  // "after_white_space" and "twice" matter because a check for one mark at the very first byte
  // would miss the second mark, or the one behind the space.
  const Case refused[] = {
      {"before_object", bom + "{\"ids\": []}"},
      {"before_number", bom + "1"},
      {"alone", bom},
      {"twice", bom + bom + "{}"},
      {"after_white_space", " " + bom + "{}"},
      {"after_the_value", "{}" + bom},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().starts_with("[json.exception.")) << parsed.error();
  }
  auto inside = parse_json("[\"" + bom + "\"]");
  ASSERT_TRUE(inside.has_value()) << "inside a string it is a character like any other";
  EXPECT_EQ((*inside)[0], bom);
}

}  // namespace
}  // namespace corvane
