#pragma once
// Rules that are Windows' own, as plain functions so that they are tested on every platform.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Splits a search path the way Windows reads PATH: entries separated by `separator`; a double
// quote starts or ends a stretch in which the separator is ordinary; the quotes are dropped;
// empty entries (doubled or trailing separators) are kept.
std::vector<std::string> split_search_path(std::string_view value, char separator = ';');

// One command line that the Microsoft C runtime splits back into exactly `program` and
// `arguments`: the program always in double quotes, each argument quoted when it is empty or
// holds a blank or tab, inner quotes escaped with the backslashes before them doubled.
std::string quote_command_line(std::string_view program, const std::vector<std::string>& arguments);

inline constexpr int WINDOWS_ERROR_CANT_ACCESS_FILE = 1920;
inline constexpr std::uint32_t WINDOWS_FILE_ATTRIBUTE_DIRECTORY = 0x10;

// The attributes that stand for a reparse point that could not be opened to reach its target
// (`open_error` is the failed open's error code). An App Execution Alias (the programs in
// %LOCALAPPDATA%\Microsoft\WindowsApps) cannot be opened, failing with ERROR_CANT_ACCESS_FILE, yet
// CreateProcessW starts it: its own attributes stand, so one that is not a directory is a file.
// Any other failure leaves nothing usable: none.
std::optional<std::uint32_t> unopenable_reparse_attributes(std::uint32_t own_attributes, int open_error);

// Whether a Windows path lies in the local system account's profile: it holds the components
// "config" then "systemprofile" (any letter case, "\" or "/" between them), as in
// "C:\Windows\System32\config\systemprofile\AppData\Local".
bool in_system_profile(std::string_view path);

}  // namespace corvane
