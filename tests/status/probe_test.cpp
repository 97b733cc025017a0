// The connection probe against the stand-in host and small servers written as shell scripts:
// the order of its checks, where a server may live, what a server is given, and how its
// answers and its end are judged.
#include "status/probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <memory>
#include <stdexcept>

#include "host/plugin_commands.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "support/stand_in_host.h"
#include "support/test_plugin.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::TestPlugin;

const std::string RESPONDING_MESSAGE =
    "The packaged server responds. Select the tool in a fresh local chat to verify conversation use.";
const std::string NOT_DISCOVERED = "The local server did not complete protocol discovery";
const std::string OUTSIDE = "MCP executable is outside this tool's package";
const std::string DIFFER = "Installed files differ from this kit; native check skipped.";

// Prints both replies once its input has ended, and notes in "ran.log" (in its working folder)
// that it was started.
std::string answering_server() {
  return std::string("echo ran >> ran.log\ncat > /dev/null\nprintf '%s\\n' '") + test::INITIALIZE_REPLY + "' '" +
         test::TOOLS_LIST_REPLY + "'\n";
}

const char* ONE_SERVER = R"({"mcpServers": {"main": {"type": "stdio", "command": "${PLUGIN_ROOT}/bin/server"}}})";

// The stand-in host, the test's packages and the kit entries they make.
class Scene {
 public:
  // A package for `id` whose plugin declares `mcp_json` and holds the script `server` as
  // "bin/server" (by default one that answers both requests).
  TestPlugin& add_plugin(const std::string& id, std::string_view mcp_json = ONE_SERVER,
                         const std::string& server = answering_server()) {
    auto plugin = std::make_unique<TestPlugin>(dir_ / id, id);
    plugin->add_script("bin/server", server);
    plugin->declare_servers(mcp_json);
    return *plugins_.emplace(id, std::move(plugin)).first->second;
  }
  TestPlugin& plugin(const std::string& id) { return *plugins_.at(id); }

  // Registers every package with the host as the host's own install would.
  void install() {
    for (auto& [id, plugin] : plugins_) host_.preinstall(plugin->package(), plugin->selector());
  }
  // Changes the host's entry of `id` in its state file.
  void edit_entry(const std::string& id, const std::function<void(Json&)>& edit) {
    Json state = host_.state();
    for (Json& entry : state["installed"])
      if (entry["name"] == id) edit(entry);
    host_.set_state(state);
  }

  // The kit of the scene's tools and the directory tool, with the stand-in host (or none).
  Result<Json> probe(std::string_view id, bool with_host = true) {
    Json tools = Json::array({{{"id", "corvane-tools"}, {"selector", "corvane-tools@corvane-tools"}}});
    for (auto& [name, plugin] : plugins_) tools.push_back(plugin->entry());
    SetupContext context(dir_.path(), dir_ / "data",
                         with_host ? std::optional(test::StandInHost::program()) : std::nullopt,
                         Json{{"tools", tools}});
    return probe_tool(context, id);
  }
  // The same check with its failure's kind.
  ProbeResult check(std::string_view id) {
    Json tools = Json::array({{{"id", "corvane-tools"}, {"selector", "corvane-tools@corvane-tools"}}});
    for (auto& [name, plugin] : plugins_) tools.push_back(plugin->entry());
    SetupContext context(dir_.path(), dir_ / "data", test::StandInHost::program(), Json{{"tools", tools}});
    return check_tool_connection(context, id);
  }

  bool ran(const std::string& id) { return fs::exists(plugin(id).root() / "ran.log"); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  test::StandInHost host_;
  test::TempDir dir_;
  std::map<std::string, std::unique_ptr<TestPlugin>> plugins_;
};

std::string error_of(const Result<Json>& result) { return result ? "(success) " + result->dump() : result.error(); }

TEST(Probe, InstalledToolWhoseServerAnswersIsResponding) {
  Scene scene;
  scene.add_plugin("tool");
  scene.install();
  const auto before = unix_now();
  auto answer = scene.probe("tool");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(scene.ran("tool"));
  const Json& checked_at = (*answer)["checkedAt"];
  ASSERT_TRUE(checked_at.is_number_unsigned()) << *answer;
  EXPECT_GE(checked_at.get<std::uint64_t>(), before);
  EXPECT_LE(checked_at.get<std::uint64_t>(), unix_now());
  Json rest = *answer;
  rest.erase("checkedAt");
  EXPECT_EQ(rest, Json({{"hostConversationUse", "unverified"},
                        {"message", RESPONDING_MESSAGE},
                        {"servers", {{{"server", "main"}, {"status", "responding"}}}},
                        {"status", "responding"}}));
}

TEST(Probe, DirectoryToolAndUnknownIdsNeedNoHost) {
  Scene scene;
  scene.add_plugin("tool");
  auto directory = scene.probe("corvane-tools", /*with_host=*/false);
  ASSERT_TRUE(directory) << directory.error();
  EXPECT_EQ(compact_text(*directory),
            R"({"message":"Corvane Tools supplies a directory skill. Select it in a fresh chat.","status":"directory"})");
  for (std::string_view id : {"", "corvane-tool", "corvane-tools ", "TOOL"})
    EXPECT_EQ(error_of(scene.probe(id, false)), "Unknown collection tool") << id;
  EXPECT_EQ(error_of(scene.probe("tool", false)), HOST_NOT_FOUND_MESSAGE);
}

// A tool whose kit files hold no declaration has nothing to start: it says so plainly, whether
// or not the host has it, and never as the missing file's error.
TEST(Probe, ToolWithoutServerAnswersThatThereIsNothingToCheck) {
  for (bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed" : "not installed");
    Scene scene;
    TestPlugin& plugin = scene.add_plugin("tool");
    fs::remove(plugin.root() / "mcp.json");
    auto& files = plugin.entry()["files"];
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const Json& f) { return f["path"] == "plugins/tool/mcp.json"; }),
                files.end());
    if (installed) scene.install();
    EXPECT_EQ(error_of(scene.probe("tool", installed)),
              R"((success) {"message":"This tool has no local server to check.","status":"no-server"})");
    EXPECT_FALSE(scene.ran("tool"));
  }
}

// Every step before a server starts, each refusing with its own message; none starts a server.
TEST(Probe, ChecksBeforeAnyServerStartsRefuseWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(Scene&, TestPlugin&)> setup;  // runs after the package is installed
    std::string message;
    const char* mcp_json = ONE_SERVER;
    bool installed = true;
    bool message_is_suffix = false;  // the message ends the answer (it begins with a full path)
  };
  const std::string missing_file = "No such file or directory (os error 2)";
  // A file gone from the installed copy names itself; the program of a server names the server.
  const std::string server_gone =
      "The local server \"main\" could not start: its program {root}/bin/server is missing from the package copy.";
  // The copy no longer matches the kit in these cases only: a repair puts it right.
  const std::set<std::string> repairable = {
      "installed copy lacks its server's program", "missing file read before its absent digest",
      "installed copy lacks a file no server starts", "installed copy lacks its server's program and its declaration",
      "installed file changed", "digest in capitals", "kit lists mcp.json, installed copy lacks it"};
  auto file_entry = [](TestPlugin& p, std::string_view path) -> Json& {
    for (Json& file : p.entry()["files"])
      if (file["path"] == path) return file;
    throw std::runtime_error("no such entry");
  };
  const Case cases[] = {
      {"not installed", [](Scene&, TestPlugin&) {}, "Install this tool first", ONE_SERVER, false},
      {"another plugin by the tool's name only",
       [](Scene& s, TestPlugin&) { s.edit_entry("tool", [](Json& e) { e["pluginId"] = "tool@elsewhere"; }); },
       "Install this tool first"},
      {"switched off", [](Scene& s, TestPlugin&) { s.edit_entry("tool", [](Json& e) { e["enabled"] = false; }); },
       "This tool is disabled; its choice has been preserved."},
      {"source without a path", [](Scene& s, TestPlugin&) { s.edit_entry("tool", [](Json& e) { e["source"].erase("path"); }); },
       "Missing path"},
      {"path not a string", [](Scene& s, TestPlugin&) { s.edit_entry("tool", [](Json& e) { e["source"]["path"] = 7; }); },
       "Missing path"},
      {"files not an array", [](Scene&, TestPlugin& p) { p.entry()["files"] = Json::object(); },
       "Missing file checksums"},
      {"file entry without a path", [](Scene&, TestPlugin& p) { p.entry()["files"].push_back({{"sha256", "00"}}); },
       "Missing path"},
      {"dot-dot below the plugin folder",
       [](Scene&, TestPlugin& p) { p.entry()["files"].push_back({{"path", "plugins/tool/../tool/mcp.json"}}); },
       "Invalid collection file path"},
      {"nothing after the prefix", [](Scene&, TestPlugin& p) { p.entry()["files"].push_back({{"path", "plugins/tool/"}}); },
       "Invalid collection file path"},
      {"doubled slash", [](Scene&, TestPlugin& p) { p.entry()["files"].push_back({{"path", "plugins/tool//mcp.json"}}); },
       "Invalid collection file path"},
      {"installed copy lacks its server's program", [](Scene&, TestPlugin& p) { fs::remove(p.root() / "bin/server"); },
       server_gone},
      {"missing file read before its absent digest",
       [&](Scene&, TestPlugin& p) {
         fs::remove(p.root() / "bin/server");
         file_entry(p, "plugins/tool/bin/server").erase("sha256");
       },
       server_gone},
      {"installed copy lacks a file no server starts",
       [](Scene&, TestPlugin& p) { fs::remove(p.root() / ".codex-plugin/plugin.json"); },
       "Installed files differ from this kit: {root}/.codex-plugin/plugin.json is missing from the package copy; "
       "native check skipped."},
      {"installed copy lacks its server's program and its declaration",
       [](Scene&, TestPlugin& p) {
         fs::remove(p.root() / "bin/server");
         fs::remove(p.root() / "mcp.json");
       },
       "Installed files differ from this kit: {root}/bin/server is missing from the package copy; native check "
       "skipped."},
      {"a listed file cannot be read", [](Scene&, TestPlugin& p) {
         fs::remove(p.root() / "bin/server");
         fs::create_directory(p.root() / "bin/server");
       },
       "{root}/bin/server: ", ONE_SERVER, true, false},
      {"entry without a digest", [&](Scene&, TestPlugin& p) { file_entry(p, "plugins/tool/mcp.json").erase("sha256"); },
       "Missing sha256"},
      {"installed file changed", [](Scene&, TestPlugin& p) { test::write_file(p.root() / "mcp.json", "{}"); }, DIFFER},
      {"digest in capitals",
       [&](Scene&, TestPlugin& p) {
         Json& file = file_entry(p, "plugins/tool/mcp.json");
         std::string digest = file["sha256"];
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         file["sha256"] = digest;
       },
       DIFFER},
      {"kit lists mcp.json, installed copy lacks it", [](Scene&, TestPlugin& p) { fs::remove(p.root() / "mcp.json"); },
       "Installed files differ from this kit: {root}/mcp.json is missing from the package copy; native check "
       "skipped."},
      {"mcpServers missing", [](Scene&, TestPlugin&) {}, "Missing MCP servers", R"({"servers": {}})"},
      {"mcpServers an array", [](Scene&, TestPlugin&) {}, "Missing MCP servers", R"({"mcpServers": []})"},
      {"mcp.json not an object", [](Scene&, TestPlugin&) {}, "Missing MCP servers", R"([1])"},
      {"type absent", [](Scene&, TestPlugin&) {}, "Only bundled local stdio servers are supported",
       R"({"mcpServers": {"main": {"command": "${PLUGIN_ROOT}/bin/server"}}})"},
      {"type in capitals", [](Scene&, TestPlugin&) {}, "Only bundled local stdio servers are supported",
       R"({"mcpServers": {"main": {"type": "STDIO", "command": "${PLUGIN_ROOT}/bin/server"}}})"},
      {"remote server", [](Scene&, TestPlugin&) {}, "Only bundled local stdio servers are supported",
       R"({"mcpServers": {"main": {"type": "http", "url": "http://127.0.0.1:1/"}}})"},
      {"command absent", [](Scene&, TestPlugin&) {}, "Missing command", R"({"mcpServers": {"main": {"type": "stdio"}}})"},
      {"command not a string", [](Scene&, TestPlugin&) {}, "Missing command",
       R"({"mcpServers": {"main": {"type": "stdio", "command": ["bin/server"]}}})"},
      {"command names no file", [](Scene&, TestPlugin&) {}, "/plugins/tool/bin/absent: " + missing_file,
       R"({"mcpServers": {"main": {"type": "stdio", "command": "${PLUGIN_ROOT}/bin/absent"}}})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    TestPlugin& plugin = scene.add_plugin("tool", c.mcp_json);
    if (c.installed) scene.install();
    c.setup(scene, plugin);
    std::string message = c.message;
    if (const auto at = message.find("{root}"); at != std::string::npos)
      message.replace(at, 6, plugin.root().string());
    const std::string error = error_of(scene.probe("tool"));
    if (c.message_is_suffix) EXPECT_TRUE(error.ends_with(message)) << error;
    else if (c.name == std::string("a listed file cannot be read")) EXPECT_TRUE(error.starts_with(message)) << error;
    else EXPECT_EQ(error, message);
    const ProbeResult checked = scene.check("tool");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, error);
    EXPECT_EQ(checked.error().needs_repair, repairable.contains(c.name));
    EXPECT_FALSE(scene.ran("tool"));
  }
}

TEST(Probe, UnreadableServerDeclarationGivesTheReadersDescription) {
  Scene scene;
  scene.add_plugin("tool", "{\"mcpServers\": ");
  scene.install();
  EXPECT_EQ(error_of(scene.probe("tool")), parse_json("{\"mcpServers\": ").error());
}

TEST(Probe, OnlyTheToolsOwnPluginFilesAreCompared) {
  Scene scene;
  TestPlugin& plugin = scene.add_plugin("tool");
  scene.install();
  // Listed but outside "plugins/tool/", so neither read nor compared: a wrong digest, a sibling
  // plugin whose name begins like this one's, a prefix in other letter case.
  Json& files = plugin.entry()["files"];
  files[0]["sha256"] = std::string(64, '0');
  ASSERT_EQ(files[0]["path"], ".agents/plugins/marketplace.json");
  files.push_back({{"path", "plugins/tool-extra/absent"}, {"sha256", "0"}});
  files.push_back({{"path", "Plugins/tool/absent"}, {"sha256", "0"}});
  files.push_back({{"path", "plugins/tool"}, {"sha256", "0"}});
  files.push_back({{"path", "plugins/other/../tool/../../escape"}});
  auto answer = scene.probe("tool");
  EXPECT_TRUE(answer) << answer.error();

  // An empty list compares nothing.
  plugin.entry()["files"] = Json::array();
  test::write_file(plugin.root() / ".codex-plugin/plugin.json", "changed");
  answer = scene.probe("tool");
  EXPECT_TRUE(answer) << answer.error();
}

TEST(Probe, EmptyServerListStartsNothingAndResponds) {
  Scene scene;
  scene.add_plugin("tool", R"({"mcpServers": {}, "other": 1})");
  scene.install();
  auto answer = scene.probe("tool");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["servers"], Json::array());
  EXPECT_EQ((*answer)["status"], "responding");
  EXPECT_FALSE(scene.ran("tool"));
}

// A program reached through ".." or a link that leaves the plugin root is refused before it
// starts; the same tricks that stay inside are fine.
TEST(Probe, ServerProgramMustResolveInsideThePluginRoot) {
  struct Case {
    const char* name;
    std::string command;
    bool inside;
  };
  Scene scene;
  // A server beside the plugin folder, in the same package, that notes any start of its own.
  const fs::path outside = scene.dir() / "tool" / "plugins" / "beside" / "server";
  const fs::path outside_mark = scene.dir() / "outside-ran";
  test::write_file(outside, "#!/bin/sh\necho ran > '" + outside_mark.string() + "'\ncat >/dev/null\nprintf '%s\\n' '" +
                                test::INITIALIZE_REPLY + "' '" + test::TOOLS_LIST_REPLY + "'\n");
  fs::permissions(outside, fs::perms::owner_exec, fs::perm_options::add);
  TestPlugin& plugin = scene.add_plugin("tool");
  fs::create_symlink(outside, plugin.root() / "bin" / "link-out");
  fs::create_directory_symlink(outside.parent_path(), plugin.root() / "folder-out");
  fs::create_symlink("server", plugin.root() / "bin" / "link-in");
  // A plugin root whose name extends the real one's: inside by text, outside by components.
  const fs::path lookalike = plugin.root().string() + "-x";
  fs::create_directories(lookalike);
  fs::copy_file(outside, lookalike / "server");
  scene.install();

  const Case cases[] = {
      {"dot-dot out", "${PLUGIN_ROOT}/../beside/server", false},
      {"relative dot-dot out", "bin/../../beside/server", false},
      {"absolute path elsewhere", outside.string(), false},
      {"link to a file outside", "${PLUGIN_ROOT}/bin/link-out", false},
      {"folder link to outside", "folder-out/server", false},
      {"root's name as a prefix", lookalike.string() + "/server", false},
      {"relative", "bin/server", true},
      {"dot-dot that stays inside", "${PLUGIN_ROOT}/bin/../bin/server", true},
      {"link inside", "bin/link-in", true},
      {"absolute inside", (plugin.root() / "bin/server").string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(plugin.root() / "mcp.json");
    test::write_file(plugin.root() / "mcp.json",
                     Json({{"mcpServers", {{"main", {{"type", "stdio"}, {"command", c.command}}}}}}).dump());
    plugin.entry()["files"].back()["sha256"] = sha256_hex(test::read_file(plugin.root() / "mcp.json"));
    auto answer = scene.probe("tool");
    if (c.inside) EXPECT_TRUE(answer) << answer.error();
    else EXPECT_EQ(error_of(answer), OUTSIDE);
    EXPECT_FALSE(fs::exists(outside_mark));
  }
}

TEST(Probe, PluginRootReachedThroughALinkStillContainsItsServer) {
  Scene scene;
  TestPlugin& plugin = scene.add_plugin("tool");
  scene.install();
  const fs::path linked_root = scene.dir() / "linked-root";
  fs::create_directory_symlink(plugin.root(), linked_root);
  scene.edit_entry("tool", [&](Json& e) { e["source"]["path"] = linked_root.string(); });
  auto answer = scene.probe("tool");
  EXPECT_TRUE(answer) << answer.error();
}

TEST(Probe, ServerIsGivenTheDiscoveryBlockItsArgumentsAndThePluginRootAsWorkingFolder) {
  Scene scene;
  TestPlugin& plugin = scene.add_plugin(
      "tool",
      R"({"mcpServers": {"main": {"type": "stdio", "command": "${PLUGIN_ROOT}/bin/recorder",
          "args": ["${PLUGIN_ROOT}/data", 7, "a ${PLUGIN_ROOT}${PLUGIN_ROOT} b", "$PLUGIN_ROOT", "${PLUGIN_ROOT", null, "x\"y"]}}})");
  plugin.add_script("bin/recorder", std::string("cat > input.bin\npwd -P > cwd.txt\n"
                                                "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > args.txt\n"
                                                "printf '%s\\n' '") +
                                        test::INITIALIZE_REPLY + "' '" + test::TOOLS_LIST_REPLY + "'\n");
  scene.install();
  auto answer = scene.probe("tool");
  ASSERT_TRUE(answer) << answer.error();

  const std::string input = test::read_file(plugin.root() / "input.bin");
  EXPECT_EQ(input.size(), 283u);
  EXPECT_EQ(input, PROBE_DISCOVERY_BLOCK);
  EXPECT_EQ(input.substr(0, input.find('\n')),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"Corvane Tools Setup","version":"0.1.0"}}})");
  EXPECT_EQ(test::read_file(plugin.root() / "cwd.txt"), fs::canonical(plugin.root()).string() + "\n");
  const std::string root = plugin.root().string();
  EXPECT_EQ(test::read_file(plugin.root() / "args.txt"),
            "[" + root + "/data]\n[]\n[a " + root + root + " b]\n[$PLUGIN_ROOT]\n[${PLUGIN_ROOT]\n[]\n[x\"y]\n");
}

TEST(Probe, ServersStartOneAfterAnotherInByteOrderOfTheirNames) {
  // Each server notes its name in order.log; "B" < "a" < "b" by bytes.
  const std::string declaration = R"({"mcpServers": {
      "b": {"type": "stdio", "command": "bin/named", "args": ["b"]},
      "a": {"type": "stdio", "command": "bin/named", "args": ["a"]},
      "B": {"type": "stdio", "command": "bin/named", "args": ["B"]}}})";
  auto named = [](std::string_view then) {
    return std::string("echo \"$1\" >> order.log\ncat > /dev/null\n") + std::string(then) + "printf '%s\\n' '" +
           test::INITIALIZE_REPLY + "' '" + test::TOOLS_LIST_REPLY + "'\n";
  };
  {
    Scene scene;
    TestPlugin& plugin = scene.add_plugin("tool", declaration);
    plugin.add_script("bin/named", named(""));
    scene.install();
    auto answer = scene.probe("tool");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(test::read_file(plugin.root() / "order.log"), "B\na\nb\n");
    EXPECT_EQ((*answer)["servers"], Json::parse(R"([{"server":"B","status":"responding"},
        {"server":"a","status":"responding"},{"server":"b","status":"responding"}])"));
  }
  {
    // The first failing server ends the probe: "a" exits 1, "b" never starts.
    Scene scene;
    TestPlugin& plugin = scene.add_plugin("tool", declaration);
    plugin.add_script("bin/named", named("[ \"$1\" = a ] && { echo \"a failed\" >&2; exit 1; }\n"));
    scene.install();
    EXPECT_EQ(error_of(scene.probe("tool")), "The local server \"a\" ended before answering: a failed");
    EXPECT_EQ(test::read_file(plugin.root() / "order.log"), "B\na\n");
  }
}

// A declaration's "env" reaches the server on top of the inherited environment; anything but
// text values is refused before the server starts.
TEST(Probe, ServerEnvironmentIsAppliedAndOnlyTextIsAccepted) {
  struct Case {
    const char* name;
    const char* env;      // the declaration's "env" member as JSON text; null: none
    std::string message;  // empty: responding
  };
  const Case cases[] = {
      {"no env", nullptr, ""},
      {"text values", R"({"PROBE_TOKEN": "t0k=en", "PROBE_EMPTY": ""})", ""},
      {"empty object", "{}", ""},
      {"a number", R"({"PROBE_TOKEN": 7})",
       R"(The local server "main" declares a value for "PROBE_TOKEN" in "env" that is not text)"},
      {"null", R"({"PROBE_TOKEN": null})",
       R"(The local server "main" declares a value for "PROBE_TOKEN" in "env" that is not text)"},
      {"a list", R"({"PROBE_TOKEN": ["a"]})",
       R"(The local server "main" declares a value for "PROBE_TOKEN" in "env" that is not text)"},
      {"env a list", R"(["PROBE_TOKEN=a"])",
       R"(The local server "main" declares an "env" that is not an object of text values)"},
      {"name with =", R"({"A=B": "c"})",
       R"(The local server "main" declares "A=B" in "env", which cannot be an environment variable)"},
      {"empty name", R"({"": "c"})",
       R"(The local server "main" declares "" in "env", which cannot be an environment variable)"},
  };
  test::EnvGuard inherited("PROBE_INHERITED", "from setup");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json declaration = Json::parse(R"({"mcpServers": {"main": {"type": "stdio", "command": "bin/server"}}})");
    if (c.env) declaration["mcpServers"]["main"]["env"] = Json::parse(c.env);
    Scene scene;
    TestPlugin& plugin = scene.add_plugin(
        "tool", declaration.dump(),
        "printf '%s|%s|%s' \"$PROBE_INHERITED\" \"${PROBE_TOKEN-unset}\" \"${PROBE_EMPTY-unset}\" > env.txt\n" +
            answering_server());
    scene.install();
    auto answer = scene.probe("tool");
    if (!c.message.empty()) {
      EXPECT_EQ(error_of(answer), c.message);
      EXPECT_FALSE(scene.ran("tool"));
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    const Json env = c.env ? Json::parse(c.env) : Json::object();
    EXPECT_EQ(test::read_file(plugin.root() / "env.txt"),
              "from setup|" + env.value("PROBE_TOKEN", std::string("unset")) + "|" +
                  env.value("PROBE_EMPTY", std::string("unset")));
  }
}

// Servers as small programs that misbehave (or merely look odd), each in its own tool.
TEST(Probe, ServerAnswersAndExitStatusDecide) {
  const std::string init = test::INITIALIZE_REPLY, list = test::TOOLS_LIST_REPLY;
  auto replies = [](std::initializer_list<std::string> lines) {
    std::string script = "cat > /dev/null\n";
    for (const std::string& line : lines) script += "printf '%s\\r\\n' '" + line + "'\n";
    return script;
  };
  struct Case {
    const char* name;
    std::string script;
    std::string message;  // empty: responding
  };
  const Case cases[] = {
      {"log lines between replies", replies({"starting up", init, "", "  [info] listing tools", list, "bye"}), ""},
      {"replies in the other order, padded", replies({"  " + list + "\t", init}), ""},
      {"log on standard error", "echo noise >&2\n" + replies({init, list}), ""},
      {"initialize answered with a string id",
       replies({R"({"jsonrpc":"2.0","id":"1","result":{"serverInfo":{"name":"s"}}})", list}), NOT_DISCOVERED},
      {"initialize answered with id 1.0",
       replies({R"({"jsonrpc":"2.0","id":1.0,"result":{"serverInfo":{"name":"s"}}})", list}), NOT_DISCOVERED},
      {"only initialize answered", replies({init}), NOT_DISCOVERED},
      {"answers one request and exits 1", replies({init}) + "echo 'server gave up' >&2\nexit 1\n",
       "The local server \"main\" ended before answering: server gave up"},
      {"exits 1 before answering", "cat > /dev/null\necho 'no config' >&2\nexit 1\n" + replies({init, list}),
       "The local server \"main\" ended before answering: no config"},
      {"exits 3 silently", "cat > /dev/null\nexit 3\n",
       "The local server \"main\" ended with exit status 3 before answering."},
      {"exits 3 without reading its input", "exit 3\n",
       "The local server \"main\" ended with exit status 3 before answering."},
      // The last lines of a long complaint, not all of it.
      {"stack trace", "cat > /dev/null\nfor i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo \"  at frame $i\" >&2; done\n"
                      "echo >&2\necho 'Error: no module' >&2\nexit 1\n",
       "The local server \"main\" ended before answering:   at frame 9\n  at frame 10\n  at frame 11\n"
       "  at frame 12\nError: no module"},
      {"launcher whose program is missing", "exec corvane-no-such-program\n",
       "The local server \"main\" cannot start: the program \"corvane-no-such-program\" it runs is missing"},
      {"env launcher whose program is missing", "exec /usr/bin/env corvane-no-such-program\n",
       "The local server \"main\" cannot start: the program \"corvane-no-such-program\" it runs is missing"},
      // Read to the end and dropped past the limit: the server is not ended by its own log.
      {"logs two mebibytes before answering",
       "head -c 2097152 /dev/zero | tr '\\0' l >&2\n" + replies({init, list}), ""},
      // Once both answers are in, what the server does afterwards no longer counts.
      {"answers both and then exits 1", replies({init, list}) + "echo 'late failure' >&2\nexit 1\n", ""},
  };
  Scene scene;
  for (std::size_t i = 0; i < std::size(cases); ++i) scene.add_plugin("tool-" + std::to_string(i), ONE_SERVER, cases[i].script);
  scene.install();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto answer = scene.probe("tool-" + std::to_string(i));
    if (cases[i].message.empty()) EXPECT_TRUE(answer) << answer.error();
    else EXPECT_EQ(error_of(answer), cases[i].message);
  }
}

// A server whose command names an interpreter that does not exist says so, and a program that is
// not there at all is named.
TEST(Probe, MissingInterpreterOrProgramIsNamed) {
  Scene scene;
  TestPlugin& plugin = scene.add_plugin("tool", R"({"mcpServers": {"main": {"type": "stdio", "command": "bin/py"}}})");
  plugin.add_file("bin/py", "#!/nonexistent/corvane-python -u\nprint()\n", true);
  TestPlugin& gone = scene.add_plugin("gone", R"({"mcpServers": {"main": {"type": "stdio", "command": "bin/gone"}}})");
  scene.install();
  EXPECT_EQ(error_of(scene.probe("tool")),
            "The local server \"main\" cannot start: its interpreter \"/nonexistent/corvane-python\" is missing");
  const std::string missing = error_of(scene.probe("gone"));
  EXPECT_TRUE(missing.starts_with("The local server \"main\" cannot start: ")) << missing;
  EXPECT_NE(missing.find((gone.root() / "bin" / "gone").string()), std::string::npos) << missing;
}

TEST(Probe, DiscoveryNeedsBothRepliesWithIntegerIds) {
  const std::string init = test::INITIALIZE_REPLY, list = test::TOOLS_LIST_REPLY;
  struct Case {
    std::string output;
    bool completed;
  } cases[] = {
      {init + "\n" + list + "\n", true},
      {init + "\r\n" + list, true},  // the last line needs no line end
      {list + "\n\n   \n" + init + "\n", true},
      {R"({"id":1,"result":{"serverInfo":{}}})" "\n" R"({"id":2,"result":{"tools":[]}})", true},
      {R"({"id":1,"result":{"serverInfo":{},"tools":[]}})" "\n", false},  // one reply is not two
      {R"({"id":1,"result":{"serverInfo":{}}})" "\n" R"({"id":2,"result":{"tools":{}}})", false},
      {R"({"id":1,"result":{"serverInfo":"s"}})" "\n" + list, false},
      {R"({"id":1,"error":{"serverInfo":{}}})" "\n" + list, false},
      {R"({"id":"1","result":{"serverInfo":{}}})" "\n" + list, false},
      {R"({"id":1.0,"result":{"serverInfo":{}}})" "\n" + list, false},
      {R"({"id":1e0,"result":{"serverInfo":{}}})" "\n" + list, false},
      {init + " " + list + "\n", false},  // two documents on one line are no reply
      // One carriage return is dropped; a second one is white space around the document.
      {init + "\r\r\n" + list, true},
      {init + "\n" + list + " trailing", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(discovery_completed(c.output), c.completed) << c.output;
}

// A server that answers both requests and keeps running (as a server with a housekeeping timer
// does, its input long ended) responds, and is ended with what it started well before the limit.
// Like a real server it reads the requests before it answers (a server that closed its input
// unread would make the write fail, as it should); its answers come in pieces, the second only
// after a pause.
TEST(Probe, ServerThatAnswersAndKeepsRunningIsRespondingAndEnded) {
  Scene scene;
  const std::string init = test::INITIALIZE_REPLY;
  TestPlugin& lingering = scene.add_plugin(
      "lingering", ONE_SERVER,
      "echo $$ > server.pid\nsleep 600 &\necho $! > child.pid\nread -r a; read -r b; read -r c\nexec 0<&-\n"
      "printf '%s' '" + init.substr(0, 20) +
          "'\nsleep 0.3\nprintf '%s\\n' '" + init.substr(20) + "'\nsleep 0.3\nprintf '%s\\n' '" +
          test::TOOLS_LIST_REPLY + "'\nwhile :; do sleep 1; done\n");
  scene.install();

  const auto start = std::chrono::steady_clock::now();
  auto answer = scene.probe("lingering");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["servers"], Json::parse(R"([{"server":"main","status":"responding"}])"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(PROBE_TIMEOUT_SECONDS));
  for (const char* name : {"server.pid", "child.pid"}) {
    const int pid = std::stoi(test::read_file(lingering.root() / name));
    EXPECT_TRUE(test::process_ended(pid)) << name << " " << pid;
  }
}

// A server that never answers, behind a wrapper script: after the limit the probe names the
// server, and neither the wrapper nor the real server is left.
TEST(Probe, ServerSilentPastTheLimitIsEndedWithItsChildren) {
  Scene scene;
  TestPlugin& wrapped = scene.add_plugin(
      "wrapped", R"({"mcpServers": {"files": {"type": "stdio", "command": "${PLUGIN_ROOT}/bin/server"}}})",
      "echo $$ > wrapper.pid\n\"$PWD/bin/real-server\" \"$@\"\necho done >> wrapper.log\n");
  wrapped.add_script("bin/real-server", "echo $$ > server.pid\necho '{\"jsonrpc\":\"2.0\"}'\nexec sleep 600\n");
  scene.install();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(scene.probe("wrapped")),
            "The local server \"files\" did not answer the connection check within 15 seconds");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(PROBE_TIMEOUT_SECONDS));

  const std::pair<TestPlugin*, const char*> pid_files[] = {{&wrapped, "wrapper.pid"}, {&wrapped, "server.pid"}};
  for (const auto& [plugin, name] : pid_files) {
    const std::string text = test::read_file(plugin->root() / name);
    ASSERT_FALSE(text.empty()) << plugin->id() << " " << name;
    const int pid = std::stoi(text);
    EXPECT_TRUE(test::process_ended(pid)) << plugin->id() << " " << name << " " << pid;
  }
  // The wrapper was ended with its child, not left to carry on after it.
  EXPECT_FALSE(fs::exists(wrapped.root() / "wrapper.log"));
}

}  // namespace
}  // namespace corvane
