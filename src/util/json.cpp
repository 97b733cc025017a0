#include "util/json.h"

namespace corvane {

const Json& member(const Json& value, std::string_view key) {
  static const Json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

bool json_equal(const Json& a, const Json& b) {
  using T = Json::value_t;
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    // Compare integers by value across the signed and unsigned representations.
    if (a.type() == b.type()) return a == b;
    const Json& s = a.type() == T::number_integer ? a : b;
    const Json& u = a.type() == T::number_integer ? b : a;
    const auto sv = s.get<std::int64_t>();
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

Result<std::string> required_string(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!value.is_string()) return fail("Missing " + std::string(key));
  return value.get<std::string>();
}

namespace {

// The reader quotes what it read last, which for an unterminated string is the rest of the input:
// the description is cut to a line or two, at a character boundary, with an ellipsis.
std::string short_description(std::string_view description) {
  if (description.size() <= MAX_JSON_ERROR_BYTES) return std::string(description);
  std::size_t cut = MAX_JSON_ERROR_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(description[cut]) & 0xC0) == 0x80) --cut;
  return std::string(description.substr(0, cut)) + "\xE2\x80\xA6";  // U+2026
}

}  // namespace

Result<Json> parse_json(std::string_view text) { return parse_json_with(text, nullptr); }

Result<Json> parse_json_with(std::string_view text, const Json::parser_callback_t& keep) {
  // The library skips a leading UTF-8 byte-order mark; only white space may surround the document.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail("[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
                "parsing value - byte-order mark before the value");
  try {
    return Json::parse(text.begin(), text.end(), keep);
  } catch (const Json::exception& e) {
    return fail(short_description(e.what()));
  }
}

std::string compact_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string record_text(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace corvane
