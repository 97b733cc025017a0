#pragma once
// Text helpers: UTF-8 with replacement, Unicode white space, hexadecimal.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// `bytes` as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes);

// Whether `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `text` without leading and trailing Unicode white space (text must be valid UTF-8).
std::string trim_unicode(std::string_view text);

// `text` split at runs of Unicode white space; leading or trailing space gives no piece.
std::vector<std::string> split_unicode_whitespace(std::string_view text);

// Each byte as two lowercase hexadecimal digits, in order.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace corvane
