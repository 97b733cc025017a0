#include "host/discovery.h"

#include <algorithm>

#include "platform/os.h"
#include "platform/windows_rules.h"

namespace corvane {

std::optional<std::filesystem::path> find_host_program() {
  return find_host_program_in(os::env_text("PATH"), os::env_path("LOCALAPPDATA"));
}

std::optional<std::filesystem::path> find_host_program_in(
    const std::optional<std::string>& path_value,
    const std::optional<std::filesystem::path>& local_app_data) {
  if (path_value) {
    for (const std::string& entry : split_search_path(*path_value, os::PATH_LIST_SEPARATOR)) {
      // An empty entry gives the bare name, resolved against the current folder.
      auto candidate = entry.empty() ? std::filesystem::path(HOST_PROGRAM_NAME)
                                     : os::path_from_text(entry) / HOST_PROGRAM_NAME;
      if (os::is_file(candidate)) return candidate;
    }
  }
  if (!local_app_data) return std::nullopt;

  const auto base = *local_app_data / "OpenAI/Codex/bin";
  struct Candidate {
    std::filesystem::path path;
    std::optional<std::int64_t> written;
  };
  std::vector<Candidate> candidates;
  for (const auto& entry : os::list_directory(base)) {
    auto candidate = entry / HOST_PROGRAM_NAME;
    if (os::is_file(candidate)) candidates.push_back({candidate, os::last_write_time(candidate)});
  }
  if (candidates.empty()) return std::nullopt;
  // No time sorts before every time; the stable sort keeps listing order among equals, and the
  // last element wins.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.written < b.written; });
  return candidates.back().path;
}

}  // namespace corvane
