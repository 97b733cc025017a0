#include "collection/manifest.h"

#include <array>
#include <optional>
#include <string>

#include "collection/listed_files.h"
#include "platform/os.h"
#include "platform/sha256.h"

namespace corvane {
namespace {

constexpr const char* MISMATCHED_KIT = "This executable requires its matching complete collection.json";
constexpr const char* ALTERED_KIT =
    "Collection manifest integrity check failed. Download a complete original kit.";

std::string_view trim_ascii(std::string_view text) {
  const char* space = " \t\r\n\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// Parses the manifest with each tool's "files" array going straight into its compact form, one
// entry at a time, so that no JSON tree of the whole list is ever built. Answers null when some
// list has an entry the compact form does not hold (then the caller parses it as it is).
Result<std::optional<Json>> parse_compactly(std::string_view text) {
  // The containers open at each depth (0 the document, 1 "tools", 2 a tool, 3 its "files"; a file
  // entry is at 4): whether each is an array, and the member an object is at.
  constexpr int FILE_DEPTH = 4;
  std::array<bool, FILE_DEPTH> is_array{};
  std::array<std::string, FILE_DEPTH> key;
  CompactFilesBuilder builder;
  int files_keys = 0;  // "files" members seen in the current tool
  bool irregular = false;
  // Whether the container at depth 2 is a tool entry, with everything up to `depth` open.
  auto inside_tool = [&](int depth) {
    return depth >= 2 && !is_array[0] && key[0] == "tools" && is_array[1] && !is_array[2];
  };
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    if (depth < FILE_DEPTH && (event == Event::object_start || event == Event::array_start))
      is_array[depth] = event == Event::array_start;
    if (event == Event::key && depth <= FILE_DEPTH && depth >= 1) {
      key[depth - 1] = parsed.get<std::string>();
      if (depth == 3 && inside_tool(2) && key[2] == "files") ++files_keys;
    }
    if (event == Event::object_start && depth == 2 && inside_tool(2)) files_keys = 0;
    if (event == Event::object_end && depth == FILE_DEPTH && inside_tool(3) && is_array[3] && key[2] == "files") {
      if (!builder.add(parsed)) irregular = true;
      return false;  // held by the builder, not by the tree
    }
    if (event == Event::object_end && depth == 2 && inside_tool(2)) {
      Json& files = parsed["files"];
      if (files.is_array() && files.empty() && files_keys == 1) files = builder.finish();
      else if (files_keys > 0) irregular = true;
      builder.finish();
      if (files.is_null() && files_keys == 0) parsed.erase("files");
    }
    return true;
  };
  auto parsed = parse_json_with(text, callback);
  if (!parsed) return fail(parsed.error());
  if (irregular) return std::optional<Json>();
  return std::optional<Json>(std::move(*parsed));
}

}  // namespace

Result<Collection> load_collection(const std::filesystem::path& kit_dir,
                                   std::string_view expected_sha256) {
  const auto path = kit_dir / "collection.json";
  // Read once: the bytes checked against the digest are the bytes parsed.
  auto bytes = os::read_file(path);
  if (!bytes) return fail(os::path_to_text(path) + ": " + bytes.error());
  auto compact = parse_compactly(*bytes);
  if (!compact) return fail(compact.error());
  Result<Json> document = *compact ? Result<Json>(std::move(**compact)) : parse_json(*bytes);
  if (!document) return fail(document.error());

  const Json& version = member(*document, "version");
  if (!version.is_string() || version.get_ref<const std::string&>() != COLLECTION_VERSION)
    return fail(MISMATCHED_KIT);

  auto tools = collection_tools(*document);
  if (!tools) return fail(tools.error());
  if (tools->get().size() != COLLECTION_TOOL_COUNT) return fail(MISMATCHED_KIT);

  if (sha256_hex(*bytes) != trim_ascii(expected_sha256)) return fail(ALTERED_KIT);
  bytes->clear();
  bytes->shrink_to_fit();

  // Settled once here: a state request asks for every tool, and a server's package lists
  // thousands of files.
  for (Json& tool : (*document)["tools"])
    if (tool.is_object()) tool[HAS_SERVER_MEMBER] = lists_server_declaration(tool);
  return std::move(*document);
}

Result<std::reference_wrapper<const Json>> collection_tools(const Collection& collection) {
  const Json& tools = member(collection, "tools");
  if (!tools.is_array()) return fail("Collection is missing its tools");
  return std::cref(tools);
}

bool lists_server_declaration(const Json& tool) {
  const Json& id = member(tool, "id");
  if (!id.is_string() || !lists_files(tool)) return false;
  const std::string declaration = "plugins/" + id.get<std::string>() + "/mcp.json";
  bool found = false;
  (void)for_each_listed_file(tool, [&](const ListedFile& file) -> Result<void> {
    auto path = file.path();
    if (path && *path == declaration) {
      found = true;
      return fail("found");  // stops the walk
    }
    return {};
  });
  return found;
}

bool tool_has_server(const Json& tool) {
  const Json& noted = member(tool, HAS_SERVER_MEMBER);
  return noted.is_boolean() ? noted.get<bool>() : lists_server_declaration(tool);
}

Result<std::reference_wrapper<const Json>> find_tool(const Collection& collection, std::string_view id) {
  auto tools = collection_tools(collection);
  if (!tools) return fail(tools.error());
  for (const Json& entry : tools->get()) {
    const Json& entry_id = member(entry, "id");
    if (entry_id.is_string() && entry_id.get_ref<const std::string&>() == id) return std::cref(entry);
  }
  return fail("Unknown collection tool");
}

}  // namespace corvane
