#pragma once
// UTF-8 <-> UTF-16 for the Windows platform layer: the rest of the program speaks UTF-8, the
// system speaks UTF-16 that may hold unpaired surrogates.
#include <filesystem>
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

// The form of `path` to hand to a file call. A path shorter than 248 characters (the limit for a
// folder; files have 260) goes as it is. A longer absolute one gets the "\\?\" form that passes
// MAX_PATH whatever the system's long-path policy ("\\?\UNC\" for a network share); as that form
// is taken literally, "/" becomes "\" and "." and ".." parts are resolved by text first, as the
// system would have resolved them. A path already in a "\\?\" or "\\.\" form goes as it is.
std::wstring long_path(const std::filesystem::path& path);

}  // namespace corvane::os::win
