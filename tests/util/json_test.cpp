#include "util/json.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Json, MemberYieldsNullOutsideObjects) {
  const Json object = {{"a", 1}};
  EXPECT_EQ(member(object, "a"), 1);
  EXPECT_TRUE(member(object, "b").is_null());
  EXPECT_TRUE(member(Json::array({1}), "a").is_null());
  EXPECT_TRUE(member(Json("text"), "a").is_null());
  EXPECT_TRUE(member(Json(), "a").is_null());
}

TEST(Json, EqualityTellsTypesAndRepresentationsApart) {
  struct Case {
    const char* a;
    const char* b;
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
    EXPECT_EQ(json_equal(Json::parse(c.b), Json::parse(c.a)), c.equal);
  }
  // A signed and an unsigned integer of the same value are the same number.
  EXPECT_TRUE(json_equal(Json(std::int64_t{7}), Json(std::uint64_t{7})));
}

TEST(Json, RequiredStringRefusesEveryOtherType) {
  const Json object = Json::parse(R"({"s": "text", "e": "", "n": null, "i": 3, "o": {}, "a": []})");
  EXPECT_EQ(required_string(object, "s").value(), "text");
  EXPECT_EQ(required_string(object, "e").value(), "");
  for (const char* key : {"n", "i", "o", "a", "absent"}) {
    SCOPED_TRACE(key);
    auto value = required_string(object, key);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), std::string("Missing ") + key);
  }
  EXPECT_EQ(required_string(Json::array(), "payload").error(), "Missing payload");
}

TEST(Json, TextFormsSortMembersAndReplaceInvalidUtf8) {
  Json value = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}};
  EXPECT_EQ(compact_text(value), R"({"alpha":{"a":null,"b":true},"zeta":1})");
  EXPECT_EQ(record_text(value), "{\n  \"alpha\": {\n    \"a\": null,\n    \"b\": true\n  },\n  \"zeta\": 1\n}");
  EXPECT_EQ(compact_text(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}
}  // namespace
}  // namespace corvane
