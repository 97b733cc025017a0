// A stand-in for the host's command-line program, for tests that need the host to misbehave.
//
// It answers the plugin command lines the setup uses:
//   plugin list --json
//   plugin marketplace list --json
//   plugin marketplace add DIR --json
//   plugin marketplace remove NAME --json
//   plugin add ID@MARKET --json
//   plugin remove ID@MARKET --json
// from a JSON state file named by CORVANE_STAND_IN_STATE (a missing file is an empty host):
//   {
//     "marketplaces": {"NAME": "/registered/folder", ...},
//     "installed": [{"pluginId", "name", "marketplaceName", "version", "enabled", ...}, ...],
//     "disabled": ["ID@MARKET", ...],          // listed with "enabled": false
//     "faults": {"list" | "marketplace add" | "marketplace remove" | "add" | "remove": FAULT}
//   }
// A FAULT changes how that operation answers, in this order:
//   "times": N                             -> the fault applies to the next N calls only
//   "sleep": seconds before anything else
//   "exitCode": N and "stderr": text       -> prints the text on standard error, exits N
//   "stdout": text                         -> prints exactly that text instead of the reply
//   "outputBytes": N                       -> prints N bytes of "x" instead of the reply (with
//                                             "exitCode": before exiting with it)
//   "patch": {...}                         -> JSON merge patch on the reply (null drops a member)
//   "entryPatch": {...}                    -> merge patch on every listed entry (list only)
// "exitCode", "stdout" and "outputBytes" change nothing in the state; the patches only change what
// is printed.
//
// Every invocation appends one line to "{state file}.log" when it starts:
//   {"argv": [...], "at": milliseconds since 1970, "pid": process id}
// and, when it ends by itself (not killed), one line to "{state file}.spans.log":
//   {"argv": [...], "pid": process id, "start": ms, "end": ms}
// so a test can tell whether two invocations ever ran at the same time.
// Like the real host, a registered marketplace whose folder has no catalog makes both lists fail
// ("failed to load ... marketplace ...", one "- `NAME` at PATH: ..." line each); adding, removing
// and the other commands still work.
// Like the real host, marketplaces are read from DIR/.agents/plugins/marketplace.json and plugins
// from their folder's .codex-plugin/plugin.json; failures exit 1 with "Error: ..." on stderr.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

#ifdef _WIN32
int process_id() { return ::_getpid(); }
#else
int process_id() { return ::getpid(); }
#endif

std::optional<Json> read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  try {
    return Json::parse(in);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// `count` bytes of "x" on standard output.
void print_x_bytes(std::size_t count) {
  const std::string chunk(65536, 'x');
  for (auto left = count; left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    if (std::fwrite(chunk.data(), 1, n, stdout) != n) break;
    left -= n;
  }
  std::fflush(stdout);
}

void write_state(const fs::path& path, const Json& state) {
  fs::path temporary = path;
  temporary += ".tmp" + std::to_string(process_id());
  std::ofstream(temporary, std::ios::binary | std::ios::trunc) << state.dump(2);
  fs::rename(temporary, path);
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the span line written at exit needs; set once in main before anything can exit.
struct Invocation {
  fs::path state_path;
  Json argv = Json::array();
  long long start = 0;
};
Invocation invocation;

void append_line(const fs::path& state_path, const char* suffix, const Json& line) {
  fs::path log = state_path;
  log += suffix;
  std::ofstream(log, std::ios::binary | std::ios::app) << line.dump() << "\n";
}

void append_log(const fs::path& state_path, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) invocation.argv.push_back(argv[i]);
  invocation.state_path = state_path;
  invocation.start = now_ms();
  append_line(state_path, ".log", {{"argv", invocation.argv}, {"pid", process_id()}, {"at", invocation.start}});
  std::atexit([] {
    append_line(invocation.state_path, ".spans.log",
                {{"argv", invocation.argv}, {"pid", process_id()}, {"start", invocation.start}, {"end", now_ms()}});
  });
}

[[noreturn]] void error_exit(const std::string& message) {
  std::cerr << "Error: " << message << "\n";
  std::exit(1);
}

// Like the host, a list fails when a registered marketplace's folder has no catalog.
void fail_on_broken_marketplaces(const Json& marketplaces, const std::string& what) {
  std::string broken;
  for (const auto& [name, root] : marketplaces.items())
    if (!fs::exists(fs::path(root.get<std::string>()) / ".agents/plugins/marketplace.json"))
      broken += "\n- `" + name + "` at " + root.get<std::string>() + ": marketplace root does not contain a supported manifest";
  if (!broken.empty()) error_exit(what + broken + "\n");
}

// The reply as the host would give it, or an error exit. Changes `state` only on success.
Json answer(const std::vector<std::string>& args, Json& state) {
  Json& marketplaces = state["marketplaces"];
  Json& installed = state["installed"];
  if (args.size() == 2 && args[0] == "marketplace" && args[1] == "list") {
    fail_on_broken_marketplaces(marketplaces, "failed to load marketplace(s):");
    Json listed = Json::array();
    for (const auto& [name, root] : marketplaces.items())
      listed.push_back({{"name", name},
                        {"root", root},
                        {"marketplaceSource", {{"sourceType", "local"}, {"source", root}}}});
    return {{"marketplaces", listed}};
  }
  if (args.size() == 1 && args[0] == "list") {
    fail_on_broken_marketplaces(marketplaces, "failed to load configured marketplace snapshot(s):");
    Json listed = Json::array();
    for (const Json& entry : installed) {
      if (!marketplaces.contains(entry.value("marketplaceName", ""))) continue;
      Json shown = entry;
      // Like the host: an entry shows the folder its marketplace is registered from now.
      if (shown["marketplaceSource"].is_object() && shown["marketplaceSource"]["source"].is_string())
        shown["marketplaceSource"]["source"] = marketplaces[entry.value("marketplaceName", "")];
      for (const Json& id : state["disabled"])
        if (id == entry["pluginId"]) shown["enabled"] = false;
      listed.push_back(shown);
    }
    return {{"installed", listed}, {"available", Json::array()}};
  }
  if (args.size() == 3 && args[0] == "marketplace" && args[1] == "add") {
    const fs::path root = fs::absolute(args[2]);
    auto catalog = read_json(root / ".agents/plugins/marketplace.json");
    if (!catalog || !(*catalog)["name"].is_string()) error_exit("no marketplace catalog in " + root.string());
    const std::string name = (*catalog)["name"];
    if (marketplaces.contains(name)) {
      if (marketplaces[name] == root.string())
        return {{"marketplaceName", name}, {"installedRoot", root.string()}, {"alreadyAdded", true}};
      error_exit("marketplace '" + name + "' is already added from another source; remove it before adding this source");
    }
    marketplaces[name] = root.string();
    return {{"marketplaceName", name}, {"installedRoot", root.string()}, {"alreadyAdded", false}};
  }
  if (args.size() == 3 && args[0] == "marketplace" && args[1] == "remove") {
    if (!marketplaces.contains(args[2])) error_exit("marketplace `" + args[2] + "` is not added");
    marketplaces.erase(args[2]);
    return {{"marketplaceName", args[2]}, {"installedRoot", nullptr}};
  }
  if (args.size() == 2 && args[0] == "add") {
    const auto at = args[1].find('@');
    if (at == std::string::npos) error_exit("plugin id must be NAME@MARKETPLACE");
    const std::string name = args[1].substr(0, at), market = args[1].substr(at + 1);
    if (!marketplaces.contains(market)) error_exit("marketplace `" + market + "` is not added");
    const fs::path root = marketplaces[market].get<std::string>();
    auto catalog = read_json(root / ".agents/plugins/marketplace.json");
    if (!catalog) error_exit("no marketplace catalog in " + root.string());
    fs::path plugin_dir;
    for (const Json& plugin : (*catalog)["plugins"])
      if (plugin.value("name", "") == name) plugin_dir = (root / plugin.value("source", "")).lexically_normal();
    if (plugin_dir.empty()) error_exit("plugin `" + name + "` not found in marketplace `" + market + "`");
    auto manifest = read_json(plugin_dir / ".codex-plugin/plugin.json");
    if (!manifest) error_exit("missing plugin.json in " + plugin_dir.string());
    Json entry = {{"pluginId", args[1]},
                  {"name", name},
                  {"marketplaceName", market},
                  {"version", (*manifest)["version"]},
                  {"installed", true},
                  {"enabled", true},
                  {"source", {{"source", "local"}, {"path", plugin_dir.string()}}},
                  {"marketplaceSource", {{"sourceType", "local"}, {"source", root.string()}}}};
    Json kept = Json::array();
    for (const Json& old : installed)
      if (old["pluginId"] != args[1]) kept.push_back(old);
    kept.push_back(entry);
    installed = kept;
    return {{"pluginId", args[1]}, {"name", name}, {"marketplaceName", market},
            {"version", entry["version"]}, {"installedPath", plugin_dir.string()}};
  }
  if (args.size() == 2 && args[0] == "remove") {
    // Like the host: the plugin goes with its enabled choice, its marketplace stays registered,
    // and a plugin that is not installed is no error.
    const auto at = args[1].find('@');
    if (at == std::string::npos) error_exit("plugin id must be NAME@MARKETPLACE");
    Json kept = Json::array();
    for (const Json& old : installed)
      if (old["pluginId"] != args[1]) kept.push_back(old);
    installed = kept;
    Json still_disabled = Json::array();
    for (const Json& id : state["disabled"])
      if (id != args[1]) still_disabled.push_back(id);
    state["disabled"] = still_disabled;
    return {{"pluginId", args[1]}, {"name", args[1].substr(0, at)}, {"marketplaceName", args[1].substr(at + 1)}};
  }
  std::cerr << "usage: plugin (list | marketplace list | marketplace add DIR | marketplace remove NAME | add ID@MARKET | remove ID@MARKET) "
               "--json\n";
  std::exit(2);
}

std::string operation_name(const std::vector<std::string>& args) {
  if (args.empty()) return "";
  if (args[0] == "marketplace" && args.size() > 1) return "marketplace " + args[1];
  return args[0];
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in "\n" as the real host's do, not in "\r\n".
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
#else
  ::signal(SIGPIPE, SIG_IGN);  // output past the reader's limit is lost, not fatal
#endif
  const char* state_variable = std::getenv("CORVANE_STAND_IN_STATE");
  if (!state_variable) {
    std::cerr << "CORVANE_STAND_IN_STATE is not set\n";
    return 2;
  }
  const fs::path state_path = state_variable;
  append_log(state_path, argc, argv);

  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2 || args.front() != "plugin" || args.back() != "--json") {
    std::cerr << "usage: plugin ... --json\n";
    return 2;
  }
  args = std::vector<std::string>(args.begin() + 1, args.end() - 1);

  Json state = read_json(state_path).value_or(Json::object());
  for (const char* key : {"marketplaces", "faults"})
    if (!state[key].is_object()) state[key] = Json::object();
  for (const char* key : {"installed", "disabled"})
    if (!state[key].is_array()) state[key] = Json::array();
  const std::string operation = operation_name(args);
  const Json fault = state["faults"].value(operation, Json::object());
  if (fault.contains("times")) {
    // Counted down on disk before the fault acts, so the next call sees what is left.
    const int left = fault["times"].get<int>() - 1;
    if (left > 0) state["faults"][operation]["times"] = left;
    else state["faults"].erase(operation);
    write_state(state_path, state);
  }

  const Json as_read = state;
  if (fault.contains("sleep"))
    std::this_thread::sleep_for(std::chrono::duration<double>(fault["sleep"].get<double>()));
  if (fault.contains("exitCode")) {
    std::cerr << fault.value("stderr", "");
    std::cout << fault.value("stdout", "");
    std::cout.flush();
    if (fault.contains("outputBytes")) print_x_bytes(fault["outputBytes"].get<std::size_t>());
    return fault["exitCode"].get<int>();
  }
  if (fault.contains("stdout")) {
    std::cout << fault["stdout"].get<std::string>();
    return 0;
  }
  if (fault.contains("outputBytes")) {
    print_x_bytes(fault["outputBytes"].get<std::size_t>());
    return 0;
  }

  Json reply = answer(args, state);
  if (fault.contains("entryPatch") && reply["installed"].is_array())
    for (Json& entry : reply["installed"]) entry.merge_patch(fault["entryPatch"]);
  if (fault.contains("patch")) reply.merge_patch(fault["patch"]);
  // A list changes nothing; writing back what it read could undo a change another invocation
  // made meanwhile (the setup lists the host while its job changes it).
  if (state != as_read) write_state(state_path, state);
  std::cout << reply.dump(2) << "\n";
  return 0;
}
