// A kit as a kit maker builds one, of another shape than the demo kit: three tools at version
// "1.4.0", offline only — the directory, a tool carrying the protocol's reference "everything"
// server from npm (its package and every dependency, a few thousand files, started by a launcher
// inside the plugin folder) and a tool without a server. The build makes it with the kit builder
// and links an executable for it (its digest, version and tool count built in); that executable
// starts, installs every tool into the host's real command-line program (a fresh CODEX_HOME),
// reports the kit's version apart from its own, leaves the skills-only tool's skill where the host
// lists it and answers the connection check of each tool.
#include <gtest/gtest.h>

#include "core/program_version.h"
#include "host/plugin_commands.h"
#include "support/fixtures.h"
#include "support/program.h"
#include "support/real_host_test.h"
#include "util/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path THREE_TOOL_KIT = CORVANE_THREE_TOOL_KIT_DIR;

struct KitRun {
  int status = -1;
  std::string out;
  std::string err;
};

class RealKit : public test::RealHostTest {
 protected:
  void SetUp() override {
    RealHostTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(THREE_TOOL_KIT / "corvane-setup")) << "the build makes the three-tool kit (npm ci first)";
  }

  KitRun run(std::vector<std::string> arguments) const {
    test::SetupProcess process(THREE_TOOL_KIT / "corvane-setup", std::move(arguments), env());
    KitRun result;
    auto status = process.wait_exit(5min);
    EXPECT_TRUE(status) << "the run ends by itself";
    result.status = status.value_or(-1);
    result.out = process.stdout_text();
    result.err = process.stderr_text();
    return result;
  }
};

TEST_F(RealKit, ThreeToolKitAtItsOwnVersionInstallsReportsItsVersionAndAnswersTheCheck) {
  const Json manifest = Json::parse(test::read_file(THREE_TOOL_KIT / "collection.json"));
  ASSERT_EQ(manifest["tools"].size(), 3u);
  EXPECT_GT(manifest["tools"][1]["files"].size(), 1000u) << "the server's dependencies are in the package";

  const KitRun before = run({"--status"});
  ASSERT_EQ(before.status, 2) << before.out << before.err;
  const Json fresh = Json::parse(before.out);
  EXPECT_EQ(fresh["version"], "1.4.0");
  ASSERT_EQ(fresh["tools"].size(), 3u);
  EXPECT_EQ(fresh["tools"][0]["hasServer"], false);
  EXPECT_EQ(fresh["tools"][1]["hasServer"], true);
  EXPECT_EQ(fresh["tools"][2]["hasServer"], false);

  const KitRun installed = run({"--install", "all"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  for (const char* id : {"corvane-tools", "everything", "field-notes"})
    EXPECT_NE(installed.out.find(std::string(id) + ": complete: Installed."), std::string::npos) << id << "\n"
                                                                                                 << installed.out;
  test::EnvGuard codex("CODEX_HOME", (home_ / "codex").string());
  auto listed = HostCli(test::real_host_cli()).list();
  ASSERT_TRUE(listed) << listed.error();
  for (const Json& tool : manifest["tools"]) {
    const Json* entry = nullptr;
    for (const Json& candidate : (*listed)["installed"])
      if (candidate["pluginId"] == tool["selector"]) entry = &candidate;
    ASSERT_NE(entry, nullptr) << tool["selector"] << *listed;
    EXPECT_EQ((*entry)["enabled"], true) << *entry;
  }
  EXPECT_EQ(Json::parse(test::read_file(home_ / "data/receipt-corvane-field-kit.json"))["collectionVersion"], "1.4.0");

  // The host's own view of what its model may use lists each installed skill as PLUGIN:NAME with
  // the description of its SKILL.md front matter: the skills-only tool's and the directory's.
  test::SetupProcess prompt(test::real_host_cli(), {"debug", "prompt-input"}, env());
  ASSERT_EQ(prompt.wait_exit(2min), 0) << prompt.stderr_text();
  const std::string model_view = prompt.stdout_text();
  for (const char* skill : {"- field-notes:field-notes: Turns rough notes from a site visit into a short, tidy report.",
                            "- corvane-tools:corvane-tools: "})
    EXPECT_NE(model_view.find(skill), std::string::npos) << skill << "\n" << model_view.substr(0, 4000);

  const KitRun status = run({"--status"});
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_EQ(Json::parse(status.out)["version"], "1.4.0");
  const KitRun report = run({"--report"});
  EXPECT_EQ(report.status, 0);
  EXPECT_NE(report.out.find("Kit version: 1.4.0\n"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("Program version: " + std::string(PROGRAM_VERSION) + "\n"), std::string::npos) << report.out;
  EXPECT_NE(PROGRAM_VERSION, "1.4.0") << "the program's version is its own, not the kit's";

  auto served = test::start_served(THREE_TOOL_KIT, env());
  ASSERT_TRUE(served.process);
  auto probe = [&](const std::string& id) {
    auto answer = test::http_exchange(served.address.port,
                                      test::page_request(served.address, "POST", "probe", Json{{"id", id}}.dump()), 0,
                                      0ms, 30s);
    EXPECT_EQ(answer.status, 200) << id << ": " << answer.body;
    return Json::parse(answer.body, nullptr, false);
  };
  const Json everything = probe("everything");
  EXPECT_EQ(everything["status"], "responding") << everything;
  EXPECT_EQ(everything["servers"], Json::parse(R"([{"server":"everything","status":"responding"}])"));
  EXPECT_EQ(probe("field-notes"),
            Json::parse(R"({"message":"This tool has no local server to check.","status":"no-server"})"));
}

}  // namespace
}  // namespace corvane
