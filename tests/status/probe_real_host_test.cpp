// The connection probe against tools installed into the host's real command-line program (each
// test with a fresh CODEX_HOME): every demo tool, and a server built on the official MCP SDK.
#include <gtest/gtest.h>

#include "collection/manifest.h"
#include "host/plugin_commands.h"
#include "status/probe.h"
#include "support/stand_in_host.h"
#include "support/test_plugin.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class ProbeRealHost : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(test::real_host_cli())) << "scripts/setup.sh installs the host's CLI at " << test::real_host_cli();
  }

  // Registers `package` with the host and adds the tool, as the setup's install does.
  void install(const fs::path& package, const Json& tool) {
    auto installed = install_into_host(nullptr, HostCli(test::real_host_cli()), package, tool);
    ASSERT_TRUE(installed) << tool["id"] << ": " << installed.error();
  }

  test::TempDir codex_home_;
  test::EnvGuard codex_env_{"CODEX_HOME", codex_home_.path().string()};
  test::TempDir dir_;
};

// The names the package's mcp.json declares, in ascending order, as the probe reports them.
Json responding_servers(const fs::path& plugin_root) {
  const Json declaration = Json::parse(test::read_file(plugin_root / "mcp.json"));
  Json servers = Json::array();
  for (const auto& [name, server] : declaration["mcpServers"].items())
    servers.push_back({{"server", name}, {"status", "responding"}});
  return servers;
}

TEST_F(ProbeRealHost, EveryInstalledDemoToolResponds) {
  auto context = test::make_context(test::real_host_cli(), dir_ / "data");
  const Json& tools = context->collection["tools"];
  std::vector<std::string> probed;
  for (const Json& tool : tools) {
    const std::string id = tool["id"];
    if (id == DIRECTORY_TOOL_ID) continue;
    const fs::path package = dir_ / id;
    fs::copy(test::demo_kit_dir() / id, package, fs::copy_options::recursive);
    install(package, tool);
    probed.push_back(id);
  }
  ASSERT_EQ(probed.size(), COLLECTION_TOOL_COUNT - 1);

  for (const std::string& id : probed) {
    SCOPED_TRACE(id);
    auto answer = probe_tool(*context, id);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["status"], "responding");
    EXPECT_EQ((*answer)["hostConversationUse"], "unverified");
    const Json expected = responding_servers(dir_ / id / "plugins" / id);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ((*answer)["servers"], expected);
  }
  auto directory = probe_tool(*context, DIRECTORY_TOOL_ID);
  ASSERT_TRUE(directory) << directory.error();
  EXPECT_EQ((*directory)["status"], "directory");
}

// The probe speaks the protocol as the official SDK does, not only our demo server's dialect:
// a server written with @modelcontextprotocol/sdk, packaged in the plugin folder and started
// through a launcher beside it.
TEST_F(ProbeRealHost, ServerBuiltOnTheOfficialSdkResponds) {
  test::TestPlugin plugin(dir_ / "sdk-peer", "sdk-peer");
  plugin.add_file("server/server.cjs",
                  test::read_file(fs::path(CORVANE_SOURCE_DIR) / "tests/support/mcp_sdk_server.cjs"));
  // The SDK comes from the repository's node_modules (installed from the lock file at set-up).
  const fs::path node_modules = fs::path(CORVANE_SOURCE_DIR) / "node_modules";
  ASSERT_TRUE(fs::exists(node_modules / "@modelcontextprotocol/sdk/package.json"))
      << "npm ci installs the MCP SDK at " << node_modules;
  plugin.add_script("bin/start", "NODE_PATH='" + node_modules.string() +
                                     "' exec node \"$(dirname \"$0\")/../server/server.cjs\"\n");
  plugin.declare_servers(R"({"mcpServers": {"sdk-peer": {"type": "stdio", "command": "${PLUGIN_ROOT}/bin/start"}}})");
  install(plugin.package(), plugin.entry());

  SetupContext context(dir_.path(), dir_ / "data", test::real_host_cli(), Json{{"tools", {plugin.entry()}}});
  auto answer = probe_tool(context, "sdk-peer");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["servers"], Json::parse(R"([{"server":"sdk-peer","status":"responding"}])"));
  EXPECT_EQ((*answer)["status"], "responding");
}

}  // namespace
}  // namespace corvane
