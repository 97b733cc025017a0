#pragma once
// Finding a kit tool's entry in the host's plugin list.
#include "util/json.h"

namespace corvane {

// The first element of `host_list`'s "installed" array whose "pluginId" equals the tool's
// "selector" (JSON equality, so two absent members match); null when there is none or
// "installed" is not an array. The pointer refers into `host_list`.
const Json* find_host_entry(const Json& host_list, const Json& tool);

}  // namespace corvane
