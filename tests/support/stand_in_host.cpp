/*
 * Keeps one test's host in two files inside its temporary folder: the JSON state file and, beside
 * it, a log whose name adds ".log". The setters read the whole state, change one part and write it
 * back, while commands() parses the log one line at a time. At the end, demo_collection and
 * make_context build the setup's side from the demo kit.
 */
#include "support/stand_in_host.h"

#include <sstream>

#include "collection/manifest.h"
#include "platform/sha256.h"

namespace corvane::test {

// The members are initialised in declaration order, which this needs: the folder gives the state
// path, and the path gives the variable's value.
StandInHost::StandInHost()
    : state_path_(dir_ / "host-state.json"), env_("CORVANE_STAND_IN_STATE", state_path_.string()) {}

fs::path StandInHost::program() { return fs::path(CORVANE_BINARY_DIR) / "tools" / "corvane-stand-in-host"; }

Json StandInHost::state() const {
  // Text that does not parse counts as an empty object, so the setters can add their keys to it.
  auto parsed = parse_json(read_file(state_path_));
  return parsed ? *parsed : Json::object();
}

void StandInHost::set_state(const Json& state) { write_file(state_path_, state.dump(2)); }

void StandInHost::set_fault(const std::string& operation, const Json& fault) {
  Json current = state();
  current["faults"][operation] = fault;
  set_state(current);
}

void StandInHost::preinstall(const fs::path& package_folder, const std::string& selector) {
  // "demo@market" splits into name "demo" and marketplace "market". Without an "@", both would be
  // the whole selector, because npos + 1 wraps to 0.
  const auto at = selector.find('@');
  const std::string name = selector.substr(0, at), market = selector.substr(at + 1);
  const fs::path plugin_dir = package_folder / "plugins" / name;
  const Json manifest = parse_json(read_file(plugin_dir / ".codex-plugin/plugin.json")).value_or(Json::object());
  Json current = state();
  current["marketplaces"][market] = package_folder.string();
  current["installed"].push_back(
      {{"pluginId", selector}, {"name", name}, {"marketplaceName", market}, {"version", manifest["version"]},
       {"installed", true}, {"enabled", true},
       {"source", {{"source", "local"}, {"path", plugin_dir.string()}}},
       {"marketplaceSource", {{"sourceType", "local"}, {"source", package_folder.string()}}}});
  set_state(current);
}

std::vector<std::vector<std::string>> StandInHost::commands() const {
  std::vector<std::vector<std::string>> commands;
  std::istringstream lines(read_file(fs::path(state_path_.string() + ".log")));
  for (std::string line; std::getline(lines, line);) {
    auto entry = parse_json(line);
    // A line that is not JSON is skipped, so it adds no empty command.
    if (!entry) continue;
    commands.push_back((*entry)["argv"].get<std::vector<std::string>>());
  }
  return commands;
}

void StandInHost::clear_log() { fs::remove(fs::path(state_path_.string() + ".log")); }

Json demo_collection() {
  const fs::path kit = demo_kit_dir();
  auto collection = load_collection(kit, sha256_hex(read_file(kit / "collection.json")));
  return collection ? *collection : Json();
}

std::unique_ptr<SetupContext> make_context(const std::optional<fs::path>& host_program,
                                           const fs::path& data_dir) {
  return std::make_unique<SetupContext>(demo_kit_dir(), data_dir, host_program, demo_collection());
}

}  // namespace corvane::test
