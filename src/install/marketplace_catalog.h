#pragma once
// Whether an earlier installation's marketplace may be replaced by the setup's own package
// folder: only a local marketplace whose catalog still exists and lists this one tool alone.
// Catalogs are read, never written.
#include <optional>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace corvane {

// Runs the checks in order for the host's `previous_entry` of `tool` and its marketplace root
// `previous_root` (marketplace_source_path of the entry): a root is known; the source type is
// "local"; a catalog file exists (".agents/plugins/marketplace.json", else "marketplace.json");
// it reads as JSON; its "plugins" holds exactly one element whose "name" equals the tool's "id".
// The first failing check gives its message; nothing is changed either way. Runs on the job
// thread with the install lock held.
Result<void> check_previous_marketplace(const Json& previous_entry,
                                        const std::optional<std::string>& previous_root,
                                        const Json& tool);

}  // namespace corvane
