/*
 * Walks the host's list in order and compares whole JSON values, so a number never matches a text
 * selector.
 */
#include "host/host_entry.h"

namespace corvane {

const Json* find_host_entry(const Json& host_list, const Json& tool) {
  const Json& installed = member(host_list, "installed");
  if (!installed.is_array()) return nullptr;
  const Json& selector = member(tool, "selector");
  for (const Json& entry : installed)
    if (json_equal(member(entry, "pluginId"), selector)) return &entry;
  return nullptr;
}

}  // namespace corvane
