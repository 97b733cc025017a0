#pragma once
// UTF-8 <-> UTF-16 for the Windows platform layer: the rest of the program speaks UTF-8, the
// system speaks UTF-16 that may hold unpaired surrogates.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::os::win {

// UTF-8 text as UTF-16; invalid UTF-8 sequences become U+FFFD.
std::wstring to_wide(std::string_view text);

// UTF-16 as UTF-8; unpaired surrogates become U+FFFD.
std::string from_wide(std::wstring_view text);

// UTF-16 as UTF-8; none when the text holds an unpaired surrogate.
std::optional<std::string> from_wide_strict(std::wstring_view text);

}  // namespace corvane::os::win
