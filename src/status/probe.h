#pragma once
// The connection probe: whether an installed tool's files still match the kit and whether each
// MCP server its plugin declares starts and completes the protocol's discovery exchange.
#include <expected>
#include <string>
#include <string_view>

#include "core/context.h"
#include "util/json.h"

namespace corvane {

// The time limit of one server's run, in seconds.
inline constexpr unsigned PROBE_TIMEOUT_SECONDS = 15;

// What every server is fed on its standard input: the MCP "initialize" request (id 1), the
// "notifications/initialized" notification and the "tools/list" request (id 2), one JSON-RPC
// message per line, each line ending in a line feed; 283 bytes, no byte-order mark.
inline constexpr std::string_view PROBE_DISCOVERY_BLOCK =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"Corvane Tools Setup","version":"0.1.0"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"
    "\n";

// A connection check that did not succeed: its message, and whether the installed copy no longer
// matches the kit (a file changed or gone), which a repair of the tool puts right.
struct ProbeFailure {
  std::string message;
  bool needs_repair = false;
};
using ProbeResult = std::expected<Json, ProbeFailure>;

// Probes the kit tool `id` as the host has it installed, reading only and changing nothing:
//  - "Unknown collection tool" for an id the kit does not list;
//  - the directory tool answers {"message", "status": "directory"} without asking the host;
//  - a tool without a server (tool_has_server) answers {"message": "This tool has no local server
//    to check.", "status": "no-server"}, without asking the host either;
//  - otherwise the host's list, the tool's entry ("Install this tool first", or "This tool is
//    disabled; its choice has been preserved."), the plugin root from the entry's "source"
//    "path", every kit file listed under "plugins/{id}/" compared by SHA-256 with the installed
//    copy ("Installed files differ from this kit; native check skipped."; a file gone from the
//    copy: "Installed files differ from this kit: PATH is missing from the package copy; native
//    check skipped.", or, when PATH is the program of a server the installed "mcp.json" declares,
//    'The local server "NAME" could not start: its program PATH is missing from the package
//    copy.'; each of these needs a repair), then "mcp.json";
//  - each declared server, in ascending byte order of its name: stdio only, its command (with
//    "${PLUGIN_ROOT}" replaced) must resolve inside the plugin root before anything starts, and
//    it gets PROBE_DISCOVERY_BLOCK, PROBE_TIMEOUT_SECONDS, the plugin root as working folder and
//    the inherited environment with its declaration's "env" added (text values only; any other
//    value is refused before it starts). Its output is read as it comes: once it has answered
//    id 1 with a "serverInfo" object and id 2 with a "tools" array it is responding, and if it
//    is still running it is ended with everything it started. A server that exits first must
//    exit 0 having given both answers; one that gives neither an end nor both answers within
//    the limit gets 'The local server "{name}" did not answer the connection check within 15
//    seconds'.
// The first failing step's message is the answer; servers after a failing one are not started.
// Success: {"checkedAt", "hostConversationUse": "unverified", "message", "servers": [{"server",
// "status": "responding"}...], "status": "responding"}.
//
// Runs on a connection thread and takes no lock; several probes may run at once.
ProbeResult check_tool_connection(const SetupContext& context, std::string_view id);

// check_tool_connection with the failure's message alone.
Result<Json> probe_tool(const SetupContext& context, std::string_view id);

// The "mcpServers" object of an mcp.json file's text: the reader's failure, or "Missing MCP
// servers" when the document has no such object.
Result<Json> declared_mcp_servers(std::string_view text);

// Whether the text of a server's standard output completes discovery: among its lines (a
// carriage return before the line feed dropped) that are each one JSON document, one has "id"
// the integer 1 and a "result" whose "serverInfo" is an object, and one has "id" the integer 2
// and a "result" whose "tools" is an array. Other lines are ignored; an id of 1.0 or "1" does
// not count.
bool discovery_completed(std::string_view output);

}  // namespace corvane
