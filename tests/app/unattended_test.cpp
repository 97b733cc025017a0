#include "app/unattended.h"

#include <gtest/gtest.h>

#include "support/stand_in_host.h"

namespace corvane {
namespace {

Json event(const std::string& id, const std::string& status, const std::string& message) {
  return Json{{"at", 1}, {"id", id}, {"message", message}, {"status", status}};
}

// The code reads each outcome's kind, never its message.
TEST(JobExitCode, RetryLaterOnlyWhenEveryFailureIsAnotherSetupInTheWay) {
  auto outcome = [](OutcomeKind kind) {
    return ToolOutcome{"a", kind == OutcomeKind::complete ? "complete" : "failed", "any text", "any", kind};
  };
  const ToolOutcome done = outcome(OutcomeKind::complete), failed = outcome(OutcomeKind::failed),
                    another = outcome(OutcomeKind::another_setup);
  struct Case {
    std::vector<ToolOutcome> outcomes;
    bool receipt_saved;
    int code;
    std::vector<ToolOutcome> setup_failures = {};  // setup's own steps after the tools
  } cases[] = {
      {{}, true, 0},
      {{done, done}, true, 0},
      {{done, another}, true, 1618},
      {{another, another}, true, 1618},
      {{another, failed}, true, 1603},
      {{failed, done}, true, 1603},
      {{another}, false, 1603},  // the receipt could not be saved: a retry does not fix that
      {{done}, false, 1603},
      // Every tool ended well but the kit's uninstall path could not be kept: a failure.
      {{done, done}, true, 1603, {failed}},
      {{done}, true, 1618, {another}},  // another setup held the lock at the job's end
      {{another}, true, 1603, {failed}},
  };
  for (const auto& c : cases) {
    const JobSummary summary{c.outcomes, c.receipt_saved, c.setup_failures};
    EXPECT_EQ(job_exit_code(summary), c.code)
        << c.outcomes.size() << " saved " << c.receipt_saved << " setup failures " << c.setup_failures.size();
  }
}

TEST(EventLine, PlainAndJsonForms) {
  const Json e = event("ledger-lens", "failed", "Host state changed to installed; preserved. Refresh before retrying.");
  EXPECT_EQ(event_line(e, false),
            "ledger-lens: failed: Host state changed to installed; preserved. Refresh before retrying.\n");
  const std::string json = event_line(e, true);
  ASSERT_TRUE(json.ends_with("\n"));
  EXPECT_EQ(json.find('\n'), json.size() - 1) << "one object per line";
  EXPECT_EQ(Json::parse(json), e);
}

TEST(SnapshotDetectsKit, EveryToolMustBePresentInTheHost) {
  auto with = [](std::vector<std::string> states) {
    Json tools = Json::array();
    for (const auto& state : states) tools.push_back({{"id", "x"}, {"state", state}});
    return Json{{"tools", tools}};
  };
  EXPECT_TRUE(snapshot_detects_kit(with({"installed", "newer", "disabled"})));
  for (const char* missing : {"available", "update", "legacy", "conflict", "host-missing"})
    EXPECT_FALSE(snapshot_detects_kit(with({"installed", missing}))) << missing;
  EXPECT_FALSE(snapshot_detects_kit(with({}))) << "a snapshot without tools detects nothing";
}

}  // namespace
}  // namespace corvane
