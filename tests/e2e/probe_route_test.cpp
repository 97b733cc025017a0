// POST probe to the running program, with the host's real CLI found on PATH and one demo tool
// installed into it from a copy of its kit package.
#include <gtest/gtest.h>

#include <regex>

#include "collection/manifest.h"
#include "host/plugin_commands.h"
#include "support/fixtures.h"
#include "support/program.h"
#include "support/stand_in_host.h"
#include "util/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(ProbeRoute, AnswersInstalledNotInstalledChangedAndDirectoryTools) {
  ASSERT_TRUE(fs::exists(test::real_host_dir() / "codex"));
  test::TempDir home;
  test::EnvGuard codex_home("CODEX_HOME", (home / "codex").string());
  fs::create_directories(home / "codex");
  const fs::path package = home / "ledger-lens";
  fs::copy(test::demo_kit_dir() / "ledger-lens", package, fs::copy_options::recursive);
  const Json tool = find_tool(test::demo_collection(), "ledger-lens")->get();
  auto installed = install_into_host(nullptr, HostCli(test::real_host_dir() / "codex"), package, tool);
  ASSERT_TRUE(installed) << installed.error();

  auto served = test::start_served(
      test::demo_kit_dir(),
      {{"CORVANE_SETUP_HOME", (home / "data").string()}, {"CODEX_HOME", (home / "codex").string()},
       {"PATH", test::real_host_dir().string() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(served.process);
  auto probe = [&](const std::string& id) {
    return test::http_exchange(served.address.port,
                               test::page_request(served.address, "POST", "probe", compact_text(Json{{"id", id}})),
                               0, std::chrono::milliseconds(0), std::chrono::seconds(30));
  };

  auto responding = probe("ledger-lens");
  EXPECT_EQ(responding.status, 200);
  EXPECT_EQ(responding.header("content-type"), "application/json");
  const std::regex expected(
      R"(\{"checkedAt":[1-9][0-9]*,"hostConversationUse":"unverified","message":"The packaged server responds\. )"
      R"(Select the tool in a fresh local chat to verify conversation use\.","servers":\[\{"server":"ledger-lens",)"
      R"("status":"responding"\}\],"status":"responding"\})");
  EXPECT_TRUE(std::regex_match(responding.body, expected)) << responding.body;

  auto directory = probe("corvane-tools");
  EXPECT_EQ(directory.status, 200);
  EXPECT_EQ(directory.body,
            R"({"message":"Corvane Tools supplies a directory skill. Select it in a fresh chat.","status":"directory"})");

  auto absent = probe("recipe-box");
  EXPECT_EQ(absent.status, 400);
  EXPECT_EQ(absent.body, R"({"error":"Install this tool first"})");

  // One file of the installed copy changed: the kit no longer vouches for it, so nothing starts.
  const fs::path plugin_manifest = package / "plugins/ledger-lens/.codex-plugin/plugin.json";
  std::string text = test::read_file(plugin_manifest);
  fs::remove(plugin_manifest);  // the copy may carry the kit's read-only mode
  test::write_file(plugin_manifest, text + " ");
  auto changed = probe("ledger-lens");
  EXPECT_EQ(changed.status, 400);
  EXPECT_EQ(changed.body, R"({"error":"Installed files differ from this kit; native check skipped."})");
}

}  // namespace
}  // namespace corvane
