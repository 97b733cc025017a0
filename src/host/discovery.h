#pragma once
// Finding the host's command-line program: at start-up, and again while the one found is gone.
#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

// The host's command-line program as it is named on PATH and in the desktop install folders.
#ifdef _WIN32
inline constexpr const char* HOST_PROGRAM_NAME = "codex.exe";
#else
inline constexpr const char* HOST_PROGRAM_NAME = "codex";
#endif

// Searches PATH, then the desktop install folders below LOCALAPPDATA; none when neither has it.
std::optional<std::filesystem::path> find_host_program();

// The search itself, on given values: first every PATH entry (Windows splitting rules) joined
// with the program name, the first existing non-folder wins; else, only when `local_app_data` is
// set, the program inside each entry of LOCALAPPDATA/OpenAI/Codex/bin, the one written last
// (ties and unreadable times: the one listed last).
std::optional<std::filesystem::path> find_host_program_in(
    const std::optional<std::string>& path_value,
    const std::optional<std::filesystem::path>& local_app_data);

}  // namespace corvane
