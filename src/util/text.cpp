/*
 * Reads bytes as UTF-8 through one decoder, decode_one, which gives either a code point's length
 * or the number of bad bytes to step over. That number is at least 1, so every scanning loop moves
 * forward on broken input too. Repair and validation call the decoder directly, while trimming and
 * splitting go through for_each_code_point and cut their results from the original bytes by
 * offset.
 */
#include "util/text.h"

namespace corvane {
namespace {

// Decodes one code point at `i`; returns its length, or 0 for an invalid sequence, with
// `bad_len` set to the maximal subpart that one U+FFFD replaces.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad_len) {
  // The caller must keep `i` below s.size(); only the following bytes are checked against the end.
  const auto b0 = static_cast<unsigned char>(s[i]);
  bad_len = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  // Bounds for the second byte alone, narrowed below for four lead bytes: E0 and F0 to bar
  // overlong forms, ED to bar surrogates, F4 to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    // Counts the bytes accepted so far. For E2 82 41, 82 passes and sets 2, then 41 fails: E2 82
    // becomes one U+FFFD and decoding resumes at 41.
    bad_len = k + 1;
  }
  return need + 1;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

struct CodePoint {
  char32_t cp;
  std::size_t at;
  std::size_t len;
};

// Walks valid UTF-8 text code point by code point.
template <class F>
void for_each_code_point(std::string_view s, F f) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t bad = 0;
    std::size_t n = decode_one(s, i, cp, bad);
    if (n == 0) {
      // U+FFFD is not white space, so trimming and splitting keep invalid bytes as part of the
      // text.
      f(CodePoint{0xFFFD, i, bad});
      i += bad;
    } else {
      f(CodePoint{cp, i, n});
      i += n;
    }
  }
}

}  // namespace

std::string utf8_replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    std::size_t bad = 0;
    std::size_t n = decode_one(bytes, i, cp, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    std::size_t bad = 0;
    std::size_t n = decode_one(bytes, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string trim_unicode(std::string_view text) {
  // `first` at text.size() means that nothing but white space was seen. For "  a b " the walk ends
  // with first 2 and last 5, giving "a b".
  std::size_t first = text.size(), last = 0;
  for_each_code_point(text, [&](const CodePoint& c) {
    if (is_unicode_space(c.cp)) return;
    if (first == text.size()) first = c.at;
    last = c.at + c.len;
  });
  if (first == text.size()) return {};
  return std::string(text.substr(first, last - first));
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  bool in_piece = false;
  for_each_code_point(text, [&](const CodePoint& c) {
    if (is_unicode_space(c.cp)) {
      if (in_piece) pieces.emplace_back(text.substr(start, c.at - start));
      in_piece = false;
    } else if (!in_piece) {
      start = c.at;
      in_piece = true;
    }
  });
  // A piece that runs to the end has no space after it to close it.
  if (in_piece) pieces.emplace_back(text.substr(start));
  return pieces;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first, so 0x0A gives "0a".
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

}  // namespace corvane
