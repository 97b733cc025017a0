// What a deployment tool relies on after any run, with the built program against the stand-in
// host: an uninstall path whenever a tool of the kit is in the host, the closing JSON line that
// carries every failure, a purge that leaves nothing, and a log for every run. On this platform a
// parent sees only the low eight bits of a status (1603 as 67).
#include <gtest/gtest.h>

#include <sstream>

#include "core/run_logs.h"
#include "support/fixtures.h"
#include "support/program.h"
#include "support/stand_in_host.h"
#include "util/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int INSTALL_FAILED_LOW_BYTE = 1603 & 0xff;  // 67

struct DeployRun {
  int status = -1;
  std::string out;
  std::string err;
  // The JSON lines of a --json run; the closing line last.
  std::vector<Json> lines() const {
    std::vector<Json> result;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);)
      if (line.starts_with("{")) result.push_back(Json::parse(line));
    return result;
  }
};

class Deployment : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_symlink(test::StandInHost::program(), bin_ / "codex");
    test::copy_demo_kit(kit_.path());
  }
  fs::path data() const { return home_ / "data"; }
  fs::path kept() const { return data() / "setup" / "corvane-tools" / "corvane-setup"; }
  DeployRun run(const fs::path& executable, std::vector<std::string> arguments) const {
    test::SetupProcess process(executable, std::move(arguments),
                               {{"CORVANE_SETUP_HOME", data().string()},
                                {"LOCALAPPDATA", std::nullopt},
                                {"PATH", bin_.path().string()}});
    DeployRun result;
    result.status = process.wait_exit(5min).value_or(-1);
    result.out = process.stdout_text();
    result.err = process.stderr_text();
    return result;
  }
  DeployRun run(std::vector<std::string> arguments) const { return run(test::setup_executable(kit_.path()), arguments); }
  std::size_t installed_in_host() const {
    const Json installed = host_.state()["installed"];
    return installed.is_array() ? installed.size() : installed.is_object() ? installed.size() : 0;
  }

  test::StandInHost host_;
  test::TempDir bin_;
  test::TempDir home_;
  test::TempDir kit_;
};

// A first install that fails part-way leaves the tools that succeeded in the host, and with them
// the documented uninstall command: the kept copy's --uninstall all, which takes them out.
TEST_F(Deployment, AFailedFirstInstallCanBeRemovedWithTheDocumentedCommand) {
  host_.set_fault("add", {{"times", 1}, {"exitCode", 1}, {"stderr", "Error: refused\n"}});
  const DeployRun install = run({"--install", "all", "--json"});
  ASSERT_EQ(install.status, INSTALL_FAILED_LOW_BYTE) << install.out << install.err;
  ASSERT_GT(installed_in_host(), 0u);
  ASSERT_TRUE(fs::exists(kept())) << "the uninstall path exists although the run failed";
  EXPECT_EQ(test::read_file(kept().parent_path() / "collection.json"), test::read_file(kit_ / "collection.json"));

  fs::remove_all(kit_.path());  // the deployment tool's copy of the kit is long gone
  const DeployRun uninstall = run(kept(), {"--uninstall", "all"});
  EXPECT_EQ(uninstall.status, 0) << uninstall.out << uninstall.err;
  EXPECT_EQ(installed_in_host(), 0u);
  EXPECT_EQ(run(kept(), {"--status"}).status, 2) << "nothing of the kit is detected";
}

// The kept copy cannot be written: the run fails, and its closing line says why, not only
// standard error.
TEST_F(Deployment, TheClosingLineCarriesSetupsOwnFailure) {
  test::write_file(data() / "setup" / "corvane-tools", "a file where the kit's folder belongs");
  const DeployRun install = run({"--install", "all", "--json"});
  ASSERT_EQ(install.status, INSTALL_FAILED_LOW_BYTE) << install.out << install.err;
  const Json closing = install.lines().back();
  EXPECT_EQ(closing["exitCode"], 1603);
  EXPECT_EQ(closing["summary"]["failed"], 0) << "every tool ended complete";
  ASSERT_EQ(closing["summary"]["failures"].size(), 1u) << closing.dump();
  const Json failure = closing["summary"]["failures"][0];
  EXPECT_EQ(failure["id"], "setup");
  EXPECT_TRUE(failure["message"].get<std::string>().starts_with("Setup could not keep its copy for Installed apps: "))
      << failure.dump();
}

// A newer version of this kit keeps its copy: an older kit's run says so, changes neither and
// ends 0 when every tool ended complete.
TEST_F(Deployment, AnOlderKitNeverReplacesANewerKitsCopy) {
  Json newer = Json::parse(test::read_file(kit_ / "collection.json"));
  newer["version"] = "99.0.0";
  test::write_file(kept().parent_path() / "collection.json", newer.dump());
  test::write_file(kept(), "the newer kit's program");
  const DeployRun install = run({"--install", "all"});
  EXPECT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_NE(install.out.find("setup: working: A newer version of this kit (99.0.0) keeps its setup copy"),
            std::string::npos)
      << install.out;
  EXPECT_EQ(test::read_file(kept()), "the newer kit's program");
}

// After a complete removal with --purge nothing of the kit's setup stays: the kept copy that ran
// the command, its receipt, records, logs and leftovers; the report listed the leftovers first.
TEST_F(Deployment, UninstallAllWithPurgeLeavesNothing) {
  ASSERT_EQ(run({"--install", "all"}).status, 0);
  test::write_file(data() / "packages" / "staging-0a1b" / "file", std::string(4000, 'x'));
  const DeployRun report = run({"--report"});
  EXPECT_NE(report.out.find("  packages/staging-0a1b (4 KB)\n"), std::string::npos) << report.out;

  const DeployRun purge = run(kept(), {"--uninstall", "all", "--purge", "--json"});
  EXPECT_EQ(purge.status, 0) << purge.out << purge.err;
  EXPECT_EQ(installed_in_host(), 0u);
  EXPECT_EQ(purge.lines().back()["exitCode"], 0);
  EXPECT_FALSE(fs::exists(data())) << ::testing::PrintToString(test::names_in(data()));
}

// Every run leaves a log, and checks run often never push a job's log out.
TEST_F(Deployment, ChecksKeepTheInstallsLog) {
  ASSERT_EQ(run({"--install", "all"}).status, 0);
  const std::vector<std::string> after_install = test::names_in(data() / "logs");
  ASSERT_EQ(after_install.size(), 1u);
  for (int i = 0; i < 25; ++i) ASSERT_EQ(run({"--status"}).status, 0);
  const std::vector<std::string> logs = test::names_in(data() / "logs");
  EXPECT_EQ(logs.size(), 1 + KEPT_RUN_LOGS);
  EXPECT_TRUE(std::ranges::find(logs, after_install[0]) != logs.end()) << "the install's log stays";
}

}  // namespace
}  // namespace corvane
