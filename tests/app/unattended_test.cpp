#include "app/unattended.h"

#include <gtest/gtest.h>

#include "status/install_lock.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

Json event(const std::string& id, const std::string& status, const std::string& message) {
  return Json{{"at", 1}, {"id", id}, {"message", message}, {"status", status}};
}

TEST(InstallExitCode, RetryLaterOnlyWhenEveryFailureIsAnotherSetupInTheWay) {
  const Json lock_failed = event("a", "failed", LOCK_HELD_MESSAGE);
  const Json changed = event("e", "failed", "Host state changed to installed; preserved. Refresh before retrying.");
  const Json other_failed = event("b", "failed", "Installed version could not be compared safely; unchanged.");
  const Json done = event("c", "complete", "Installed. Open a fresh local chat to use it.");
  // A "working" event carrying the lock text is not a failure.
  const Json working = event("d", "working", LOCK_HELD_MESSAGE);
  const Json receipt_failed = event("setup", "failed", "Could not save the receipt: disk full");
  struct Case {
    Json events;
    int code;
  } cases[] = {
      {Json::array(), 0},
      {Json::array({working, done}), 0},
      {Json::array({done, lock_failed}), 1618},
      {Json::array({lock_failed, lock_failed}), 1618},
      {Json::array({lock_failed, other_failed}), 1603},
      {Json::array({changed, done}), 1618},
      {Json::array({changed, lock_failed}), 1618},
      {Json::array({changed, other_failed}), 1603},
      {Json::array({other_failed, done}), 1603},
      {Json::array({lock_failed, receipt_failed}), 1603},
  };
  for (const auto& c : cases) EXPECT_EQ(install_exit_code(c.events), c.code) << c.events.dump();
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

TEST(InstallSelection, AllIsTheKitInManifestOrderAndIdsMustBeKnown) {
  const Json collection = test::demo_collection();
  std::vector<std::string> manifest_ids;
  for (const Json& tool : collection["tools"]) manifest_ids.push_back(tool["id"]);

  auto install = [](bool all_tools, std::vector<std::string> ids) {
    CommandLine command;
    command.mode = RunMode::install;
    command.all_tools = all_tools;
    command.tool_ids = std::move(ids);
    return command;
  };
  CommandLine all = install(true, {});
  EXPECT_EQ(install_selection(all, collection), manifest_ids);

  CommandLine some = install(false, {manifest_ids[3], manifest_ids[1], manifest_ids[3]});
  EXPECT_EQ(install_selection(some, collection), some.tool_ids) << "order and duplicates kept";

  CommandLine unknown = install(false, {manifest_ids[0], "no-such-tool"});
  EXPECT_EQ(install_selection(unknown, collection).error(), "Unknown tool id: no-such-tool");

  CommandLine too_many = install(false, std::vector<std::string>(12, manifest_ids[0]));
  EXPECT_EQ(install_selection(too_many, collection).error(), "Too many tool ids: at most 11");
}

}  // namespace
}  // namespace corvane
