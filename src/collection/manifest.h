#pragma once
// The kit manifest collection.json: loaded and verified once at start-up, then read-only.
#include <filesystem>
#include <string_view>

#include "util/json.h"

namespace corvane {

// The kit this program is built for: its manifest's "version" (any non-empty text) and its
// number of tools (1 to 200), built in from the kit's tools.json like the manifest's digest.
extern const std::string_view COLLECTION_VERSION;
extern const std::size_t COLLECTION_TOOL_COUNT;
inline constexpr std::string_view DIRECTORY_TOOL_ID = "corvane-tools";

// The parsed manifest, held as its JSON object, except that each tool's "files" is held in the
// compact form of listed_files.h (read it only through that header): a kit's file lists are most
// of its manifest, and as a JSON tree they would cost several times the file's own size.
using Collection = Json;

// The member load_collection adds to each tool entry: whether it brings a local server.
inline constexpr const char* HAS_SERVER_MEMBER = "hasServer";

// Loads `collection.json` from `kit_dir` (read once: the bytes checked are the bytes parsed) and
// checks, in order: it reads and parses; "version" is exactly COLLECTION_VERSION; "tools" is an
// array; it holds exactly COLLECTION_TOOL_COUNT entries; the SHA-256 of the file's bytes equals
// `expected_sha256` (white space around it trimmed). The first failure gives its message. Each
// tool object of the result carries HAS_SERVER_MEMBER, set from its "files"
// (lists_server_declaration), and its "files" in the compact form; a list with an entry that form
// does not hold (see CompactFilesBuilder::add) stays the JSON array it was. The file lists are
// never held as a JSON tree on the way, only the file's bytes and the compact lists.
Result<Collection> load_collection(const std::filesystem::path& kit_dir,
                                   std::string_view expected_sha256);

// The "tools" array, or "Collection is missing its tools".
Result<std::reference_wrapper<const Json>> collection_tools(const Collection& collection);

// Whether the tool's "files" (either form) list "plugins/{id}/mcp.json", the server declaration
// the host and the connection check read. Looks at every listed file.
bool lists_server_declaration(const Json& tool);

// Whether the tool brings a local MCP server: its HAS_SERVER_MEMBER when that is a boolean (as
// load_collection leaves it; read at once), else lists_server_declaration.
bool tool_has_server(const Json& tool);

// The first entry whose "id" is a string equal to `id`, or "Unknown collection tool".
Result<std::reference_wrapper<const Json>> find_tool(const Collection& collection, std::string_view id);

}  // namespace corvane
