/*
 * Runs the host's plugin commands and reads their JSON replies. Each HostCli command goes through
 * run_host_command, which turns a failed process or an unreadable reply into an error. host_cli
 * chooses the program, and the list readers draw names and folders from the replies, passing over
 * entries of an unexpected shape. install_into_host chains several commands and then checks the
 * outcome against the host's own list.
 */
#include "host/plugin_commands.h"

#include "host/discovery.h"
#include "host/host_entry.h"
#include "platform/os.h"
#include "platform/process.h"

namespace corvane {

Result<Json> run_host_command(const std::filesystem::path& host_program,
                              const std::vector<std::string>& arguments) {
  RunRequest request;
  request.program = host_program;
  // Room for "plugin" in front and "--json" behind: the arguments "marketplace", "list" run as
  // "plugin marketplace list --json".
  request.arguments.reserve(arguments.size() + 2);
  request.arguments.push_back("plugin");
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.arguments.push_back("--json");
  request.timeout_seconds = HOST_COMMAND_TIMEOUT_SECONDS;
  // The host warns before its error line and adds a backtrace after it.
  request.error_line_first = true;

  auto output = run_process(request);
  if (!output) return fail(output.error());
  auto reply = parse_json(*output);
  if (!reply) return fail("Unsupported Codex plugin response: " + reply.error());
  return reply;
}

Result<Json> HostCli::list() const { return run_host_command(program_, {"list"}); }

Result<Json> HostCli::list_marketplaces() const { return run_host_command(program_, {"marketplace", "list"}); }

Result<Json> HostCli::add_marketplace(const std::filesystem::path& folder) const {
  auto text = os::path_to_strict_text(folder);
  if (!text) return fail("Unsupported path");
  return run_host_command(program_, {"marketplace", "add", *text});
}

Result<Json> HostCli::remove_marketplace(std::string_view name) const {
  return run_host_command(program_, {"marketplace", "remove", std::string(name)});
}

Result<Json> HostCli::add_plugin(const Json& tool) const {
  // A tool without a usable selector fails here, before any command reaches the host.
  auto selector = required_string(tool, "selector");
  if (!selector) return fail(selector.error());
  return run_host_command(program_, {"add", *selector});
}

Result<Json> HostCli::remove_plugin(const Json& tool) const {
  auto selector = required_string(tool, "selector");
  if (!selector) return fail(selector.error());
  return run_host_command(program_, {"remove", *selector});
}

std::optional<HostCli> host_cli(const SetupContext& context) {
  // Checked on each call and not stored in the context, so two calls can give different programs;
  // a sequence that must stay with one program should keep the HostCli it got.
  if (context.host_program && os::exists(*context.host_program)) return HostCli(*context.host_program);
  // Not there at start-up, or gone since (the desktop app updated into a new version folder,
  // removed, or installed while setup runs): looked for again, the way start-up looked.
  if (auto found = find_host_program()) return HostCli(*found);
  return std::nullopt;
}

Result<Json> list_host_plugins(const SetupContext& context) {
  auto host = host_cli(context);
  if (!host) return fail(HOST_NOT_FOUND_MESSAGE);
  return host->list();
}

std::optional<std::string> marketplace_source_path(const Json& entry) {
  const Json& source = member(member(entry, "marketplaceSource"), "source");
  if (!source.is_string()) return std::nullopt;
  return source.get<std::string>();
}

// Gives one folder per entry that names one, in list order, so plugins sharing a marketplace
// repeat its folder.
std::vector<std::string> marketplace_roots(const Json& host_list) {
  std::vector<std::string> roots;
  const Json& installed = member(host_list, "installed");
  if (!installed.is_array()) return roots;
  for (const Json& entry : installed)
    if (auto root = marketplace_source_path(entry)) roots.push_back(*root);
  return roots;
}

std::vector<RegisteredMarketplace> registered_marketplaces(const Json& marketplace_list) {
  std::vector<RegisteredMarketplace> found;
  const Json& listed = member(marketplace_list, "marketplaces");
  if (!listed.is_array()) return found;
  for (const Json& marketplace : listed) {
    const Json& name = member(marketplace, "name");
    // The marketplace's source is preferred, and "root" is read only when the source is absent or
    // not text. An entry without a text name, or with neither folder as text, is skipped.
    const Json* root = &member(member(marketplace, "marketplaceSource"), "source");
    if (!root->is_string()) root = &member(marketplace, "root");
    if (name.is_string() && root->is_string()) found.push_back({name.get<std::string>(), root->get<std::string>()});
  }
  return found;
}

// Joins the folders of installed plugins with those of registered marketplaces, since a
// marketplace can be registered with no plugin installed from it. If the second list cannot be had
// the whole call fails, so a caller never takes half the folders for all of them.
Result<std::vector<std::string>> roots_in_use(const HostCli& host, const Json& host_list) {
  std::vector<std::string> roots = marketplace_roots(host_list);
  auto registered = host.list_marketplaces();
  if (!registered) return fail(registered.error());
  for (RegisteredMarketplace& marketplace : registered_marketplaces(*registered))
    roots.push_back(std::move(marketplace.root));
  return roots;
}

std::vector<BrokenMarketplace> broken_marketplaces(std::string_view list_error) {
  // Read wherever a line, or a word after a line break was joined away, begins with "- `".
  std::vector<BrokenMarketplace> found;
  // Moves on by one character from each match, so text skipped as malformed is still searched for
  // a later marker.
  for (std::size_t at = list_error.find("- `"); at != std::string_view::npos; at = list_error.find("- `", at + 1)) {
    // The marker counts only at the very start or after a line break or blank; inside a word, as
    // in "x- `a`", it is passed over.
    if (at > 0 && list_error[at - 1] != '\n' && list_error[at - 1] != ' ') continue;
    std::string_view line = list_error.substr(at + 3);
    line = line.substr(0, line.find('\n'));
    // "- `kit` at /opt/kit: missing" gives the name "kit" and the folder "/opt/kit"; an empty name
    // or a missing closing backquote drops the match.
    const std::size_t name_end = line.find('`');
    if (name_end == 0 || name_end == std::string_view::npos) continue;
    std::string_view rest = line.substr(name_end + 1);
    if (!rest.starts_with(" at ")) continue;
    rest.remove_prefix(4);
    // A colon and a blank end the folder, so the colon in a Windows path such as C:\kit does not
    // cut it short.
    const std::size_t root_end = rest.find(": ");
    if (root_end == 0 || root_end == std::string_view::npos) continue;
    found.push_back({std::string(line.substr(0, name_end)), std::string(rest.substr(0, root_end))});
  }
  return found;
}

// The order matters: the marketplace must be registered before its plugin can be added. A failure
// returns at once and undoes nothing, so the old marketplace may already be gone when an error
// comes back.
Result<void> install_into_host(const Json* previous_entry, const HostCli& host,
                               const std::filesystem::path& package_folder, const Json& tool) {
  if (previous_entry) {
    // The host refuses a second marketplace of the same name, so the old one goes first.
    auto name = required_string(*previous_entry, "marketplaceName");
    if (!name) return fail(name.error());
    if (auto removed = host.remove_marketplace(*name); !removed) return fail(removed.error());
  }

  if (auto added = host.add_marketplace(package_folder); !added) return fail(added.error());

  auto install = host.add_plugin(tool);
  if (!install) return fail(install.error());
  const Json& expected_version = member(tool, "version");
  // Compared as JSON values, so the text "2" and the number 2 count as different versions.
  if (!json_equal(member(*install, "version"), expected_version))
    return fail("Host installed an unexpected version");

  // The reply to the add command is not enough: a fresh list must show the plugin at the same
  // version, with "enabled" being true itself and not merely present.
  auto list = host.list();
  if (!list) return fail(list.error());
  const Json* entry = find_host_entry(*list, tool);
  if (!entry) return fail("Host did not report the installed plugin");
  if (!json_equal(member(*entry, "version"), expected_version) ||
      !json_equal(member(*entry, "enabled"), Json(true)))
    return fail("Host did not confirm the expected enabled installation");
  return {};
}

Result<Json> add_host_plugin(const HostCli& host, const Json& tool) { return host.add_plugin(tool); }

}  // namespace corvane
