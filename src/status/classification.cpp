/*
 * Settles a tool's state by a fixed order of questions: whether an entry has its identity, whether
 * that entry is switched off, whether the version texts match, and only then which parsed version
 * is higher. Without an identity match, a shared name makes the tool legacy. Versions compare as
 * number sequences, so 1.10 ranks above 1.9.
 */
#include "status/classification.h"

#include <algorithm>

namespace corvane {
namespace {

// A version member that is not a string reads as the empty text.
std::string_view version_text(const Json& record) {
  const Json& version = member(record, "version");
  return version.is_string() ? std::string_view(version.get_ref<const std::string&>()) : std::string_view();
}

std::optional<std::uint64_t> parse_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap: after 1844674407370955161 a digit 5
    // still fits (the 64-bit maximum), while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string_view tool_state_text(ToolState state) {
  switch (state) {
    case ToolState::available: return "available";
    case ToolState::installed: return "installed";
    case ToolState::disabled: return "disabled";
    case ToolState::update: return "update";
    case ToolState::newer: return "newer";
    case ToolState::conflict: return "conflict";
    case ToolState::legacy: return "legacy";
    case ToolState::host_missing: return "host-missing";
  }
  return "conflict";
}

ToolState classify_tool(const Json& host_list, const Json& tool) {
  if (const Json* entry = find_host_entry(host_list, tool)) {
    const Json& enabled = member(*entry, "enabled");
    // Comes before the versions, so an outdated entry that is disabled reads as disabled; a
    // missing or non-boolean "enabled" counts as enabled.
    if (enabled.is_boolean() && !enabled.get<bool>()) return ToolState::disabled;
    const std::string_view host_text = version_text(*entry), kit_text = version_text(tool);
    // Equal texts need not parse: "1.0-beta" on both sides is installed, as are two missing
    // versions.
    if (host_text == kit_text) return ToolState::installed;
    auto host_version = parse_version(host_text);
    auto kit_version = parse_version(kit_text);
    if (!host_version || !kit_version) return ToolState::conflict;
    // Lexicographic order on the numbers; a proper prefix is the lesser.
    if (*host_version < *kit_version) return ToolState::update;
    if (*kit_version < *host_version) return ToolState::newer;
    // The texts differ but the numbers are equal, as with "1.2" and "1.02".
    return ToolState::conflict;
  }
  const Json& installed = member(host_list, "installed");
  if (installed.is_array()) {
    const Json& id = member(tool, "id");
    for (const Json& entry : installed)
      if (json_equal(member(entry, "name"), id)) return ToolState::legacy;
  }
  return ToolState::available;
}

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  for (;;) {
    const auto dot = text.find('.');
    auto value = parse_piece(text.substr(0, dot));
    if (!value) return std::nullopt;
    numbers.push_back(*value);
    if (dot == std::string_view::npos) return numbers;
    // A trailing dot leaves an empty text here, so "1." fails on its last piece.
    text.remove_prefix(dot + 1);
  }
}

}  // namespace corvane
