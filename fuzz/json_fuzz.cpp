// The one JSON reading rule and the helpers every reader uses on what it read: members,
// comparison, required strings, both writers, the host's list entries and the probe's reading
// of a server's output.
#include "fuzz_input.h"
#include "host/host_entry.h"
#include "host/plugin_commands.h"
#include "status/probe.h"
#include "util/json.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  (void)discovery_completed(text);
  const auto document = parse_json(text);
  if (!document) {
    fuzz::require(document.error().size() <= MAX_JSON_ERROR_BYTES + 3, "a failure stays short");
    return 0;
  }
  fuzz::require(!text.starts_with("\xEF\xBB\xBF"), "no byte-order mark is read");
  fuzz::require(json_equal(*document, *document), "a value equals itself");
  (void)required_string(*document, "id");
  (void)member(member(*document, "source"), "path");
  const std::string compact = compact_text(*document);
  (void)record_text(*document);
  // What the program writes, it reads back.
  fuzz::require(parse_json(compact).has_value(), "compact text reads back");
  const Json tool = {{"id", "recipe-box"}, {"version", "1.0.0"}};
  (void)find_host_entry(*document, tool);
  for (const Json& entry : member(*document, "installed").is_array() ? member(*document, "installed") : Json::array())
    (void)marketplace_source_path(entry);
  (void)marketplace_source_path(*document);
  return 0;
}
