// The conversions are written out rather than left to WideCharToMultiByte so that the lossy and
// the strict form treat unpaired surrogates the same way on every Windows version (and Wine).
#include "platform/windows/wide.h"

#include <windows.h>

#include "util/text.h"

namespace corvane::os::win {

namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Converts `text`; an unpaired surrogate becomes U+FFFD, or ends the conversion when `strict`.
std::optional<std::string> convert(std::wstring_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = static_cast<char16_t>(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      char32_t low = static_cast<char16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (strict) return std::nullopt;
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  // Invalid sequences are replaced first so the system conversion never drops anything.
  const std::string valid = utf8_replace_invalid(text);
  const int size = static_cast<int>(valid.size());
  int length = ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) ::MultiByteToWideChar(CP_UTF8, 0, valid.data(), size, wide.data(), length);
  return wide;
}

std::string from_wide(std::wstring_view text) { return *convert(text, false); }

std::optional<std::string> from_wide_strict(std::wstring_view text) { return convert(text, true); }

std::wstring long_path(const std::filesystem::path& path) {
  constexpr std::size_t SHORT_ENOUGH = 248;
  const std::wstring& text = path.native();
  if (text.size() < SHORT_ENOUGH || text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\") ||
      !path.is_absolute())
    return text;
  std::filesystem::path normal = path.lexically_normal();
  std::wstring full = normal.make_preferred().native();
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace corvane::os::win
