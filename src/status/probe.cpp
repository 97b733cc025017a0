#include "status/probe.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collection/file_digests.h"
#include "collection/listed_files.h"
#include "collection/manifest.h"
#include "host/host_entry.h"
#include "host/plugin_commands.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/process.h"
#include "status/server_failure.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PLUGIN_ROOT_PLACEHOLDER = "${PLUGIN_ROOT}";

// Every "${PLUGIN_ROOT}", left to right and without overlap, replaced by `root`.
std::string substitute_plugin_root(std::string_view text, std::string_view root) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t found = text.find(PLUGIN_ROOT_PLACEHOLDER, at);
    if (found == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, found - at)).append(root);
    at = found + PLUGIN_ROOT_PLACEHOLDER.size();
  }
}

// What the comparison of the installed copy with the kit found wrong, when anything.
struct CopyFault {
  explicit CopyFault(std::string text, bool repair = false, std::optional<fs::path> gone = std::nullopt)
      : message(std::move(text)), needs_repair(repair), missing(std::move(gone)) {}
  std::string message;
  bool needs_repair;               // the copy no longer matches the kit: a repair puts it right
  std::optional<fs::path> missing;  // the kit file the copy lacks, when that is the fault
};

// The installed copy holds every kit file of the tool's plugin folder with the kit's bytes.
// Entries outside "plugins/{id}/" belong to the package around the plugin and are not compared.
std::optional<CopyFault> compare_installed_files(const Json& tool, std::string_view id, const fs::path& plugin_root) {
  const auto mismatch = check_file_digests(plugin_root, manifest_digests(tool, "plugins/" + std::string(id) + "/"));
  if (!mismatch) return std::nullopt;
  switch (mismatch->fault) {
    case DigestFault::missing:
      // Gone from the copy (not merely unreadable): the copy no longer matches the kit.
      return CopyFault{"Installed files differ from this kit: " + os::path_to_text(mismatch->file) +
                           " is missing from the package copy; native check skipped.",
                       true, mismatch->file};
    case DigestFault::differs:
      return CopyFault{"Installed files differ from this kit; native check skipped.", true};
    case DigestFault::unavailable:
    case DigestFault::unreadable:
    case DigestFault::not_plain:
    case DigestFault::outside_root:
      return CopyFault{os::path_to_text(mismatch->file) + ": " + mismatch->error};
    case DigestFault::listing:
      break;
  }
  return CopyFault{mismatch->error};
}

// Notes what one line of a server's output answers: "initialize" (id 1 with a "serverInfo"
// object) or "tools/list" (id 2 with a "tools" array). Lines that are not one JSON document
// answer nothing.
void note_reply(std::string_view line, bool& initialized, bool& listed) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto reply = parse_json(line);
  if (!reply) return;
  const Json& id = member(*reply, "id");
  const Json& result = member(*reply, "result");
  if (json_equal(id, Json(1)) && member(result, "serverInfo").is_object()) initialized = true;
  if (json_equal(id, Json(2)) && member(result, "tools").is_array()) listed = true;
}

// Follows a server's output as it arrives, reading each complete line once: complete as soon
// as both replies have been seen. Used by one reader thread at a time.
class DiscoveryWatch {
 public:
  bool operator()(std::string_view output) {
    for (;;) {
      const std::size_t end = output.find('\n', scanned_);
      if (end == std::string_view::npos) break;
      note_reply(output.substr(scanned_, end - scanned_), initialized_, listed_);
      scanned_ = end + 1;
    }
    return initialized_ && listed_;
  }

 private:
  std::size_t scanned_ = 0;
  bool initialized_ = false;
  bool listed_ = false;
};

// The declaration's "env" as variables added to the server's environment: absent adds nothing;
// otherwise an object whose every value is a string, under a name a variable can have.
Result<std::vector<std::pair<std::string, std::string>>> server_environment(const Json& server,
                                                                           const std::string& name) {
  std::vector<std::pair<std::string, std::string>> variables;
  if (!server.is_object() || !server.contains("env")) return variables;
  const Json& env = server.at("env");
  if (!env.is_object())
    return fail("The local server \"" + name + "\" declares an \"env\" that is not an object of text values");
  for (const auto& [variable, value] : env.items()) {
    if (!value.is_string())
      return fail("The local server \"" + name + "\" declares a value for \"" + variable +
                  "\" in \"env\" that is not text");
    const std::string text = value.get<std::string>();
    if (variable.empty() || variable.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        text.find('\0') != std::string::npos)
      return fail("The local server \"" + name + "\" declares \"" + variable +
                  "\" in \"env\", which cannot be an environment variable");
    variables.emplace_back(variable, text);
  }
  return variables;
}

// The interpreter a command file names on its "#!" line, when the program could not start and
// that interpreter does not exist.
std::optional<std::string> missing_interpreter(const RunFailure& failure, const fs::path& program) {
  if (failure.kind != RunFailureKind::cannot_start || !os::is_file(program)) return std::nullopt;
  auto bytes = os::read_file(program);
  if (!bytes) return std::nullopt;
  auto interpreter = interpreter_line(std::string_view(*bytes).substr(0, 4096));
  if (!interpreter || os::is_file(os::path_from_text(*interpreter))) return std::nullopt;
  return interpreter;
}

// The program a server declaration starts, as it lies in the plugin root; none without a command.
std::optional<fs::path> server_program(const Json& server, const fs::path& plugin_root) {
  auto command = required_string(server, "command");
  if (!command) return std::nullopt;
  const fs::path command_path =
      os::path_from_text(substitute_plugin_root(*command, os::path_to_text(plugin_root)));
  return command_path.is_absolute() ? command_path : plugin_root / command_path;
}

// The server of the installed declaration whose program is `missing`, when one is.
std::optional<std::string> server_starting(const fs::path& plugin_root, const fs::path& missing) {
  auto declaration = os::read_file(plugin_root / "mcp.json");
  if (!declaration) return std::nullopt;
  auto servers = declared_mcp_servers(*declaration);
  if (!servers) return std::nullopt;
  for (const auto& [name, server] : servers->items()) {
    const auto program = server_program(server, plugin_root);
    if (program && program->lexically_normal() == missing.lexically_normal()) return name;
  }
  return std::nullopt;
}

// Checks one server's definition, runs it with the discovery block and reads its answers. A
// server still running once it has answered both requests is ended with what it started.
Result<void> probe_server(const std::string& name, const Json& server, const fs::path& plugin_root) {
  if (!json_equal(member(server, "type"), Json("stdio")))
    return fail("Only bundled local stdio servers are supported");
  auto command = required_string(server, "command");
  if (!command) return fail(command.error());
  const std::string root_text = os::path_to_text(plugin_root);
  const fs::path program = *server_program(server, plugin_root);

  // The program must lie inside the package the host installed, even through links and "..",
  // and that is settled before anything starts.
  auto canonical_program = os::canonical_path(program);
  if (!canonical_program)
    return fail("The local server \"" + name + "\" cannot start: " + os::path_to_text(program) + ": " +
                canonical_program.error());
  auto canonical_root = os::canonical_path(plugin_root);
  if (!canonical_root) return fail(canonical_root.error());
  if (!os::path_begins_with(*canonical_program, *canonical_root))
    return fail("MCP executable is outside this tool's package");

  std::vector<std::string> arguments;
  if (const Json& args = member(server, "args"); args.is_array()) {
    for (const Json& arg : args)
      arguments.push_back(arg.is_string() ? substitute_plugin_root(arg.get<std::string>(), root_text) : "");
  }
  auto environment = server_environment(server, name);
  if (!environment) return fail(environment.error());

  DiscoveryWatch watch;
  RunRequest request;
  request.program = program;
  request.environment = std::move(*environment);
  request.output_complete = [&watch](std::string_view output) { return watch(output); };
  request.arguments = std::move(arguments);
  request.timeout_seconds = PROBE_TIMEOUT_SECONDS;
  request.input = std::string(PROBE_DISCOVERY_BLOCK);
  request.working_folder = plugin_root;
  auto output = run_child_process(request);
  if (!output)
    return fail(server_failure_message(name, output.error(), missing_interpreter(output.error(), program),
                                       PROBE_TIMEOUT_SECONDS));
  if (!discovery_completed(*output)) return fail("The local server did not complete protocol discovery");
  return {};
}

}  // namespace

bool discovery_completed(std::string_view output) {
  bool initialized = false, listed = false;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    note_reply(output.substr(0, end), initialized, listed);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
  }
  return initialized && listed;
}

Result<Json> declared_mcp_servers(std::string_view text) {
  auto declaration = parse_json(text);
  if (!declaration) return fail(declaration.error());
  const Json& servers = member(*declaration, "mcpServers");
  if (!servers.is_object()) return fail("Missing MCP servers");
  return servers;
}

ProbeResult check_tool_connection(const SetupContext& context, std::string_view id) {
  const auto refused = [](std::string message) { return std::unexpected(ProbeFailure{std::move(message)}); };
  auto found = find_tool(context.collection, id);
  if (!found) return refused(found.error());
  const Json& tool = *found;
  if (id == DIRECTORY_TOOL_ID)
    return Json{{"message", "Corvane Tools supplies a directory skill. Select it in a fresh chat."},
                {"status", "directory"}};
  // Nothing to start: said plainly rather than as the missing declaration's file error.
  if (lists_files(tool) && !tool_has_server(tool))
    return Json{{"message", "This tool has no local server to check."}, {"status", "no-server"}};

  auto host_list = list_host_plugins(context);
  if (!host_list) return refused(host_list.error());
  const Json* entry = find_host_entry(*host_list, tool);
  if (!entry) return refused("Install this tool first");
  if (json_equal(member(*entry, "enabled"), Json(false)))
    return refused("This tool is disabled; its choice has been preserved.");
  auto root_text = required_string(member(*entry, "source"), "path");
  if (!root_text) return refused(root_text.error());
  const fs::path plugin_root = os::path_from_text(*root_text);

  if (auto fault = compare_installed_files(tool, id, plugin_root)) {
    // A server whose program has gone cannot start: named, with what is missing.
    if (fault->missing)
      if (auto name = server_starting(plugin_root, *fault->missing))
        fault->message = "The local server \"" + *name + "\" could not start: its program " +
                         os::path_to_text(*fault->missing) + " is missing from the package copy.";
    return std::unexpected(ProbeFailure{std::move(fault->message), fault->needs_repair});
  }

  const fs::path declaration_path = plugin_root / "mcp.json";
  auto declaration = os::read_file(declaration_path);
  if (!declaration) return refused(os::path_to_text(declaration_path) + ": " + declaration.error());
  auto declared = declared_mcp_servers(*declaration);
  if (!declared) return refused(declared.error());
  const Json& servers = *declared;

  // The library keeps object members in ascending byte order of their names.
  Json results = Json::array();
  for (const auto& [name, server] : servers.items()) {
    if (auto answered = probe_server(name, server, plugin_root); !answered) return refused(answered.error());
    results.push_back({{"server", name}, {"status", "responding"}});
  }
  return Json{{"checkedAt", unix_now()},
              {"hostConversationUse", "unverified"},
              {"message", "The packaged server responds. Select the tool in a fresh local chat to verify conversation use."},
              {"servers", std::move(results)},
              {"status", "responding"}};
}

Result<Json> probe_tool(const SetupContext& context, std::string_view id) {
  auto checked = check_tool_connection(context, id);
  if (!checked) return fail(std::move(checked.error().message));
  return std::move(*checked);
}

}  // namespace corvane
