#include "collection/manifest.h"

#include "core/json_file.h"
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

}  // namespace

Result<Collection> load_collection(const std::filesystem::path& kit_dir,
                                   std::string_view expected_sha256) {
  const auto path = kit_dir / "collection.json";
  auto document = read_json_file(path);
  if (!document) return fail(document.error());

  const Json& version = member(*document, "version");
  if (!version.is_string() || version.get_ref<const std::string&>() != COLLECTION_VERSION)
    return fail(MISMATCHED_KIT);

  auto tools = collection_tools(*document);
  if (!tools) return fail(tools.error());
  if (tools->get().size() != COLLECTION_TOOL_COUNT) return fail(MISMATCHED_KIT);

  // The digest pins the exact bytes, so it is taken from a second read of the file.
  auto bytes = os::read_file(path);
  if (!bytes) return fail(bytes.error());
  if (sha256_hex(*bytes) != trim_ascii(expected_sha256)) return fail(ALTERED_KIT);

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
  const Json& files = member(tool, "files");
  if (!id.is_string() || !files.is_array()) return false;
  const std::string declaration = "plugins/" + id.get<std::string>() + "/mcp.json";
  for (const Json& file : files) {
    const Json& path = member(file, "path");
    if (path.is_string() && path.get_ref<const std::string&>() == declaration) return true;
  }
  return false;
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
