#pragma once
// How one kit tool stands in the host, decided from the host's plugin list alone.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "host/host_entry.h"
#include "util/json.h"

namespace corvane {

enum class ToolState {
  available,     // no entry with the tool's identity, none with its name
  installed,     // identity found, enabled, version text equal byte for byte
  disabled,      // identity found and "enabled" is the boolean false
  update,        // identity found, host version sequence lower than the kit's
  newer,         // identity found, host version sequence higher than the kit's
  conflict,      // identity found, versions differ but cannot be ordered
  legacy,        // no identity match, but an entry whose "name" is the tool's id
  host_missing,  // the host's list could not be had (never produced by classify_tool)
};

// The state's text as the page and the job use it: "available", ..., "host-missing".
std::string_view tool_state_text(ToolState state);

// The tool's state against the host's list; one of the first seven states. Never fails.
ToolState classify_tool(const Json& host_list, const Json& tool);

// The numbers of a dotted version text ("1.02.+3" gives 1, 2, 3); none when any piece is not an
// optional "+" and ASCII digits that fit 64 unsigned bits (empty pieces, signs, suffixes).
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);

}  // namespace corvane
