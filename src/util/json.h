#pragma once
// The JSON helpers every module shares. Objects are std::map based, so members are written in
// ascending byte order of their names.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace corvane {

using Json = nlohmann::json;

// The member `key` of `value`; null when `value` is not an object or has no such member.
const Json& member(const Json& value, std::string_view key);

// Equality of type and value: unlike the library's ==, 1 and 1.0 differ, and an unsigned and a
// signed integer of the same value are the same number.
bool json_equal(const Json& a, const Json& b);

// The member's text, or "Missing {key}" when it is absent, null or not a string.
Result<std::string> required_string(const Json& object, std::string_view key);

// The longest reader's description a parse failure carries (more is cut, with an ellipsis).
inline constexpr std::size_t MAX_JSON_ERROR_BYTES = 200;

// One JSON document with only white space around it (a byte-order mark is not white space). This
// is the one reading rule for every JSON the program reads. The failure is the reader's description,
// at most MAX_JSON_ERROR_BYTES of it, so that a message quoting it stays short whatever the input.
Result<Json> parse_json(std::string_view text);

// parse_json with the library's parser callback: `keep` sees each event and may drop a value, so
// that a large part of a document can be taken in another form without a tree of it.
Result<Json> parse_json_with(std::string_view text, const Json::parser_callback_t& keep);

// Compact text (API answers, the lock record); invalid UTF-8 in strings is replaced.
std::string compact_text(const Json& value);

// Record text: two blanks per level, sorted members, no final line break.
std::string record_text(const Json& value);

}  // namespace corvane
