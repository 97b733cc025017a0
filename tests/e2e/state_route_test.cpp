// GET state from the running program: the full snapshot against the host's real CLI found on
// PATH, and against no host at all.
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/program.h"
#include "util/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Fetches one snapshot over HTTP for both tests. A wrong status or content type is recorded, but
// the body is still parsed, so the caller's own checks also run.
Json get_state(const test::ServedProgram& served) {
  auto answer = test::http_exchange(served.address.port, test::page_request(served.address, "GET", "state"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  // With exceptions off, a body that is not JSON gives a discarded value, which the callers catch
  // with their is_object check before they index into it.
  return Json::parse(answer.body, nullptr, false);
}

TEST(StateRoute, AnswersEveryToolFromTheRealHostFoundOnPath) {
  ASSERT_TRUE(fs::exists(test::real_host_dir() / "codex"));
  test::TempDir home;
  auto served = test::start_served(
      test::demo_kit_dir(),
      {{"CORVANE_SETUP_HOME", (home / "data").string()}, {"CODEX_HOME", (home / "codex").string()},
       {"PATH", test::real_host_dir().string() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(served.process);
  // The host's home must exist before the first state request, because that answer is expected to
  // carry no host error.
  fs::create_directories(home / "codex");

  const Json state = get_state(served);
  ASSERT_TRUE(state.is_object());
  // Every member of the snapshot, in byte order, and nothing else.
  std::vector<std::string> names;
  // The keys are compared as an ordered list, so a new, renamed or dropped member fails here until
  // the list is updated.
  for (auto it = state.begin(); it != state.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"busy", "dataPath", "hostError", "hostUse", "interruptedLock",
                                             "job", "otherSetup", "receipt", "tools", "version"}));
  EXPECT_TRUE(state["hostError"].is_null()) << state["hostError"];
  EXPECT_EQ(state["dataPath"], (home / "data").string());
  EXPECT_EQ(state["version"], "0.2.1");
  EXPECT_EQ(state["busy"], false);
  EXPECT_EQ(state["interruptedLock"], false);
  EXPECT_EQ(state["receipt"], Json::object());
  EXPECT_EQ(compact_text(state["job"]), R"({"events":[]})");
  ASSERT_EQ(state["tools"].size(), 11u);
  // Both homes are new and empty, so with a working host each tool must be offered, with no
  // installed version.
  for (const Json& tool : state["tools"]) {
    EXPECT_EQ(tool["state"], "available") << tool["id"];
    EXPECT_TRUE(tool["installedVersion"].is_null());
    EXPECT_EQ(tool["excluded"], false);
    EXPECT_FALSE(tool.contains("files"));
    EXPECT_TRUE(tool["name"].is_string() && tool["purpose"].is_string() && tool["prompt"].is_string());
  }
}

TEST(StateRoute, WithoutAHostEveryToolIsHostMissing) {
  test::TempDir home;
  auto served = test::start_served(test::demo_kit_dir(),
                                   {{"CORVANE_SETUP_HOME", (home / "data").string()},
                                    {"LOCALAPPDATA", std::nullopt},
                                    {"PATH", "/nonexistent"}});
  ASSERT_TRUE(served.process);
  const Json state = get_state(served);
  EXPECT_EQ(state["hostError"],
            "Codex desktop's plugin command was not found. Install or update the desktop app, reopen setup, and try again.");
  // A missing host is reported in hostError and in each tool's state; the list itself keeps its
  // full length, so the page still has tools to show.
  ASSERT_EQ(state["tools"].size(), 11u);
  for (const Json& tool : state["tools"]) {
    EXPECT_EQ(tool["state"], "host-missing");
    EXPECT_TRUE(tool["installedVersion"].is_null());
  }
}

}  // namespace
}  // namespace corvane
