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
  // A copy that no longer matches the kit is one a repair mends: the answer says so.
  EXPECT_EQ(changed.body, R"({"error":"Installed files differ from this kit; native check skipped.","needsRepair":true})");

  // The server's program gone from the copy: the server and the file are named.
  fs::remove(plugin_manifest);
  test::write_file(plugin_manifest, text);
  const fs::path program = package / "plugins/ledger-lens/bin/corvane-mcp-demo";
  fs::remove(program);
  auto gone = probe("ledger-lens");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, compact_text(Json{{"error", "The local server \"ledger-lens\" could not start: its program " +
                                                       program.string() + " is missing from the package copy."},
                                         {"needsRepair", true}}));
}

// Demo servers told to fail before answering: each answer names the server and says what
// happened; one that logs two mebibytes first still responds.
TEST(ProbeRoute, FailingServersAreNamedWithWhatHappened) {
  struct Case {
    const char* id;
    const char* fault;
    std::string error;  // empty: responding
  };
  const Case cases[] = {
      {"ledger-lens", "exit:3", "The local server \"ledger-lens\" ended with exit status 3 before answering."},
      {"plant-care", "stderr:127:exec: node: not found\n",
       "The local server \"plant-care\" cannot start: the program \"node\" it runs is missing"},
      {"recipe-box", "stderr:1:KIT_API_KEY environment variable is required\n",
       "The local server \"recipe-box\" ended before answering: KIT_API_KEY environment variable is required"},
      {"meter-log", "log:2097152", ""},
  };
  test::TempDir home;
  fs::create_directories(home / "codex");
  std::map<std::string, std::optional<std::string>> env = {
      {"CORVANE_SETUP_HOME", (home / "data").string()},
      {"CODEX_HOME", (home / "codex").string()},
      {"PATH", test::real_host_dir().string() + ":/usr/bin:/bin"}};
  {
    test::EnvGuard codex_home("CODEX_HOME", (home / "codex").string());
    for (const Case& c : cases) {
      const Json tool = find_tool(test::demo_collection(), c.id)->get();
      auto installed =
          install_into_host(nullptr, HostCli(test::real_host_dir() / "codex"), test::demo_kit_dir() / c.id, tool);
      ASSERT_TRUE(installed) << installed.error();
      env[std::string("CORVANE_DEMO_FAULT_") + c.id] = c.fault;
    }
  }
  auto served = test::start_served(test::demo_kit_dir(), env);
  ASSERT_TRUE(served.process);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto answer = test::http_exchange(
        served.address.port,
        test::page_request(served.address, "POST", "probe", compact_text(Json{{"id", c.id}})), 0,
        std::chrono::milliseconds(0), std::chrono::seconds(30));
    if (c.error.empty()) {
      EXPECT_EQ(answer.status, 200) << answer.body;
      EXPECT_EQ(member(parse_json(answer.body).value_or(Json()), "status"), "responding") << answer.body;
    } else {
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.body, compact_text(Json{{"error", c.error}}));
    }
  }
}

}  // namespace
}  // namespace corvane
