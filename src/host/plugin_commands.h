#pragma once
// The host's `plugin` commands: the only way the setup reads or changes the host. Every command is
// the host program, "plugin", the operation's arguments and "--json", run for at most 45 seconds
// without input, and its standard output must be one JSON document.
//
// Every function here is safe from several threads: a state request's listing on a connection
// thread may run while the job thread installs. Only the job changes the host, and only while it
// holds the install lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane {

inline constexpr unsigned HOST_COMMAND_TIMEOUT_SECONDS = 45;
inline constexpr const char* HOST_NOT_FOUND_MESSAGE =
    "Codex desktop's plugin command was not found. Install or update the desktop app, reopen setup, "
    "and try again.";

// Runs `host_program plugin {arguments} --json` and parses its output. The runner's message is
// returned unchanged (cannot start, non-zero exit, time-out); output that is not one JSON
// document gives "Unsupported Codex plugin response: {reader's description}".
Result<Json> run_host_command(const std::filesystem::path& host_program,
                              const std::vector<std::string>& arguments);

// One host program and its plugin commands. Every command of one HostCli goes to the same
// program, so the program that installs is the program that confirms.
class HostCli {
 public:
  explicit HostCli(std::filesystem::path program) : program_(std::move(program)) {}
  const std::filesystem::path& program() const { return program_; }

  // "plugin list --json": the host's list reply.
  Result<Json> list() const;
  // "plugin marketplace list --json": every registered marketplace, with or without an installed
  // plugin (a plugin the user removed in the host leaves its marketplace registered).
  Result<Json> list_marketplaces() const;
  // "plugin marketplace add {folder}"; "Unsupported path" when the folder is not valid Unicode.
  Result<Json> add_marketplace(const std::filesystem::path& folder) const;
  // "plugin marketplace remove {name}".
  Result<Json> remove_marketplace(std::string_view name) const;
  // "plugin add {tool's selector}"; "Missing selector" when the tool has none.
  Result<Json> add_plugin(const Json& tool) const;
  // "plugin remove {tool's selector}": uninstalls the plugin and its cache in the host;
  // "Missing selector" when the tool has none.
  Result<Json> remove_plugin(const Json& tool) const;

 private:
  std::filesystem::path program_;
};

// The host program start-up found, while its file is there; else the host is looked for again as
// start-up looks (find_host_program), so a host that arrives or comes back while setup runs is
// used from then on. None when neither finds one. Safe from several threads.
std::optional<HostCli> host_cli(const SetupContext& context);

// The host's list reply ("plugin list --json"). Without a host program (host_cli) it fails at
// once with HOST_NOT_FOUND_MESSAGE and starts nothing.
Result<Json> list_host_plugins(const SetupContext& context);

// The text of the entry's "marketplaceSource"."source" (the folder registered as the plugin's
// marketplace); none when either member is missing or the inner one is not a string.
std::optional<std::string> marketplace_source_path(const Json& entry);

// The "marketplaceSource"."source" of every entry in the list's "installed" array that has one,
// in order: the marketplace folders the host uses.
std::vector<std::string> marketplace_roots(const Json& host_list);

// A marketplace the host has registered: its name and the folder it was registered from.
struct RegisteredMarketplace {
  std::string name;
  std::string root;
};

// The marketplaces of a "plugin marketplace list --json" reply: each element of "marketplaces"
// with a string "name" and a folder ("marketplaceSource"."source", else "root"), in order;
// elements without both are skipped. Pure.
std::vector<RegisteredMarketplace> registered_marketplaces(const Json& marketplace_list);

// The folders the host uses: the marketplace folder of every installed entry of `host_list` and
// every folder registered as a marketplace ("plugin marketplace list"). A package copy any of them
// lies in is in use. Fails with the marketplace list's message when it fails: then nothing may be
// judged unused. Runs one host command.
Result<std::vector<std::string>> roots_in_use(const HostCli& host, const Json& host_list);

// A marketplace a failing list names as unloadable: the host's error says "- `NAME` at PATH: why"
// for each registered marketplace whose folder holds no catalog (it was deleted or emptied).
struct BrokenMarketplace {
  std::string name;
  std::string root;
};

// Every "- `NAME` at PATH: ..." of a failing list's message, in order, where it begins the
// message, a line or a word. PATH ends at the first ": " after it; anything of another form
// (warnings, backtraces) is skipped. Pure.
std::vector<BrokenMarketplace> broken_marketplaces(std::string_view list_error);

// The install sequence for one tool: unregister the previous entry's marketplace (when
// `previous_entry` is given), register `package_folder` as a marketplace, add the tool by its
// "selector", and confirm the version in the add reply and the enabled entry in a fresh listing
// from the same host. The first failing step's message ends it; nothing is undone here.
Result<void> install_into_host(const Json* previous_entry, const HostCli& host,
                               const std::filesystem::path& package_folder, const Json& tool);

// "plugin add {selector}", as HostCli::add_plugin.
Result<Json> add_host_plugin(const HostCli& host, const Json& tool);

}  // namespace corvane
