// The removal job run in-process against the stand-in host: what the host does on each command,
// faults it shows on cue, and what stays in the data folder.
#include "install/remove_job.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/transaction_record.h"
#include "install/install_job.h"
#include "install/removal_finish.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::StandInHost;

const std::string LEDGER_SELECTOR = "ledger-lens@corvane-ledger-lens";

class RemoveJobInProcess : public testing::Test {
 protected:
  void SetUp() override { context_ = test::make_context(StandInHost::program(), data_.path()); }

  Json install(std::vector<std::string> ids) {
    auto claim = BusyClaim::try_claim(context_->busy);
    run_install_job(context_, std::move(ids), std::move(*claim));
    return copy_job_record(*context_);
  }

  Json remove(std::vector<std::string> ids, bool all = false) {
    auto claim = BusyClaim::try_claim(context_->busy);
    EXPECT_TRUE(claim);
    summary_ = remove_tools(*context_, std::move(ids), all, std::move(*claim));
    EXPECT_FALSE(context_->busy.load()) << "the job releases busy last";
    return copy_job_record(*context_);
  }

  // The final event of `id` in `record`.
  static Json final_of(const Json& record, const std::string& id) {
    Json found;
    for (const Json& event : record["events"])
      if (event["id"] == id && event["status"] != "working") found = event;
    return found;
  }

  // The tool's copy folders; with `marks`, also the finished marks beside them.
  std::vector<std::string> copies_of(const std::string& id, bool marks = false) const {
    std::vector<std::string> names;
    if (!fs::exists(data_ / "packages")) return names;
    for (const auto& entry : fs::directory_iterator(data_ / "packages"))
      if (entry.path().filename().string().starts_with(id + "-") && (marks || entry.is_directory()))
        names.push_back(entry.path().filename().string());
    return names;
  }

  std::vector<Json> records_of(const std::string& id, const std::string& kind) const {
    std::vector<Json> found;
    for (const auto& entry : fs::directory_iterator(data_ / "transactions")) {
      Json record = Json::parse(test::read_file(entry.path()));
      if (record["id"] == id && record["kind"] == kind) found.push_back(record);
    }
    return found;
  }

  Json host_entry(const std::string& selector) const {
    const Json state = host_.state();
    for (const Json& entry : state["installed"])
      if (entry["pluginId"] == selector && state["marketplaces"].contains(entry["marketplaceName"].get<std::string>()))
        return entry;
    return nullptr;
  }

  StandInHost host_;
  test::TempDir data_;
  std::shared_ptr<SetupContext> context_;
  JobSummary summary_;
};

TEST_F(RemoveJobInProcess, RemovesOneToolWithItsCopyAndKeepsTheRest) {
  install({"ledger-lens", "recipe-box"});
  ASSERT_EQ(copies_of("ledger-lens").size(), 1u);
  const Json receipt_before = Json::parse(test::read_file(data_ / "receipt-corvane-tools.json"));
  host_.clear_log();

  const Json record = remove({"ledger-lens"});
  EXPECT_EQ(record["kind"], "remove");
  const Json done = final_of(record, "ledger-lens");
  EXPECT_EQ(done["status"], "complete");
  EXPECT_EQ(done["reason"], "removed");
  EXPECT_TRUE(done["message"].get<std::string>().starts_with(REMOVED_MESSAGE)) << done;
  EXPECT_NE(done["message"].get<std::string>().find(" Freed "), std::string::npos) << done;
  EXPECT_TRUE(final_of(record, "corvane-tools").is_null()) << "the directory tool goes only with all";
  EXPECT_EQ(host_.commands(),
            (std::vector<std::vector<std::string>>{{"plugin", "list", "--json"},
                                                   {"plugin", "remove", LEDGER_SELECTOR, "--json"},
                                                   {"plugin", "marketplace", "remove", "corvane-ledger-lens", "--json"},
                                                   {"plugin", "list", "--json"},
                                                   {"plugin", "marketplace", "list", "--json"}}));

  EXPECT_TRUE(host_entry(LEDGER_SELECTOR).is_null());
  EXPECT_FALSE(host_.state()["marketplaces"].contains("corvane-ledger-lens"));
  EXPECT_EQ(host_entry("recipe-box@corvane-recipe-box")["enabled"], true);
  EXPECT_TRUE(copies_of("ledger-lens", true).empty()) << "the copy goes with its finished mark";
  EXPECT_EQ(copies_of("recipe-box").size(), 1u);
  const auto removals = records_of("ledger-lens", "remove");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0]["state"], "removed");
  EXPECT_EQ(records_of("ledger-lens", "install").size(), 1u) << "earlier records stay";
  EXPECT_FALSE(fs::exists(data_ / "host-write.lock"));

  const Json receipt = Json::parse(test::read_file(data_ / "receipt-corvane-tools.json"));
  EXPECT_EQ(receipt["kind"], "remove");
  Json still_excluded = receipt_before["excluded"];
  still_excluded.push_back("ledger-lens");
  EXPECT_EQ(receipt["excluded"], still_excluded) << "a removal keeps the remembered choice and takes the tool out";
  EXPECT_EQ(receipt["outcomes"][0]["reason"], "removed");

  // Again: nothing left to do, and nothing runs but the lists (the job's first, the marketplaces
  // registered at the tool's copies, the job's end that the kit's uninstall path follows).
  host_.clear_log();
  const Json again = remove({"ledger-lens"});
  EXPECT_EQ(final_of(again, "ledger-lens")["message"], NOT_INSTALLED_MESSAGE);
  EXPECT_EQ(final_of(again, "ledger-lens")["reason"], "not-installed");
  EXPECT_EQ(host_.commands(), (std::vector<std::vector<std::string>>{{"plugin", "list", "--json"},
                                                                     {"plugin", "marketplace", "list", "--json"},
                                                                     {"plugin", "list", "--json"}}));
}

TEST_F(RemoveJobInProcess, AllRemovesTheDirectoryToolLast) {
  install({"ledger-lens"});
  const Json record = remove({"corvane-tools", "ledger-lens"}, true);
  ASSERT_EQ(summary_.outcomes.size(), 2u);
  EXPECT_EQ(summary_.outcomes[0].id, "ledger-lens");
  EXPECT_EQ(summary_.outcomes[1].id, "corvane-tools");
  for (const ToolOutcome& outcome : summary_.outcomes) EXPECT_EQ(outcome.reason, "removed") << outcome.message;
  EXPECT_TRUE(host_.state()["installed"].empty());
  EXPECT_TRUE(host_.state()["marketplaces"].empty());
  EXPECT_TRUE(fs::is_empty(data_ / "packages"));
}

// A host command that fails puts the marketplace and the plugin back as an install's rollback
// does: the tool is still installed and enabled, its copy stays, the record ends "failed".
TEST_F(RemoveJobInProcess, FailedHostCommandIsRolledBack) {
  for (const char* operation : {"remove", "marketplace remove"}) {
    SCOPED_TRACE(operation);
    install({"ledger-lens"});
    host_.set_fault(operation, {{"times", 1}, {"exitCode", 1}, {"stderr", "Error: it broke"}});
    const Json record = remove({"ledger-lens"});
    const Json done = final_of(record, "ledger-lens");
    EXPECT_EQ(done["status"], "failed");
    EXPECT_EQ(done["reason"], "failed");
    EXPECT_EQ(done["message"], "Error: it broke Previous marketplace and plugin restored.");
    EXPECT_EQ(summary_.outcomes[0].kind, OutcomeKind::failed);
    EXPECT_EQ(host_entry(LEDGER_SELECTOR)["enabled"], true);
    EXPECT_EQ(copies_of("ledger-lens").size(), 1u);
    bool failed_record = false;
    for (const Json& removal : records_of("ledger-lens", "remove"))
      if (removal["state"] == "failed" && removal["rollback"] == "Previous marketplace and plugin restored.")
        failed_record = true;
    EXPECT_TRUE(failed_record);
  }
}

// What this setup did not install stays as it is: a plugin from another marketplace, and one of
// the same name under another identity.
TEST_F(RemoveJobInProcess, WhatSetupDidNotInstallIsLeftAlone) {
  struct Case {
    std::string selector;
    std::string status;
    std::string reason;
    std::string message;
  } cases[] = {
      {LEDGER_SELECTOR, "complete", "foreign-preserved", FOREIGN_PRESERVED_MESSAGE},
      {"ledger-lens@someone-else", "failed", "failed", LEGACY_PRESERVED_MESSAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    StandInHost host;
    host.preinstall(test::demo_kit_dir() / "ledger-lens", c.selector);
    const Json before = host.state();
    host.clear_log();
    const Json done = final_of(remove({"ledger-lens"}), "ledger-lens");
    EXPECT_EQ(done["status"], c.status);
    EXPECT_EQ(done["reason"], c.reason);
    EXPECT_EQ(done["message"], c.message);
    EXPECT_EQ(host.state(), before);
    for (const auto& command : host.commands()) EXPECT_EQ(command[1], "list");
  }
}

TEST_F(RemoveJobInProcess, ALockHeldByAnotherSetupStopsEveryToolUntouched) {
  install({"ledger-lens"});
  test::write_file(data_ / "host-write.lock", R"({"at":1,"pid":1})");
  host_.clear_log();
  const Json done = final_of(remove({"ledger-lens"}), "ledger-lens");
  EXPECT_EQ(done["reason"], "lock-held");
  EXPECT_EQ(summary_.outcomes[0].kind, OutcomeKind::another_setup);
  EXPECT_TRUE(host_.commands().empty());
  EXPECT_EQ(host_entry(LEDGER_SELECTOR)["enabled"], true);
}

// An update confirmed in the host leaves only the new copy: the earlier version's copy, which no
// marketplace uses any more, is deleted and the space it took is reported.
TEST_F(RemoveJobInProcess, AnUpdateDeletesTheEarlierCopy) {
  const fs::path old_copy = data_ / "packages" / "ledger-lens-1.0.0-0123456789ab";
  fs::create_directories(old_copy);
  fs::copy(test::demo_kit_dir() / "ledger-lens", old_copy, fs::copy_options::recursive);
  test::write_file(old_copy.string() + ".complete", "");
  const fs::path manifest = old_copy / "plugins/ledger-lens/.codex-plugin/plugin.json";
  Json plugin = Json::parse(test::read_file(manifest));
  plugin["version"] = "1.0.0";
  test::write_file(manifest, plugin.dump());
  host_.preinstall(old_copy, LEDGER_SELECTOR);

  const Json record = install({"ledger-lens"});
  EXPECT_EQ(final_of(record, "ledger-lens")["reason"], "installed") << record.dump();
  const auto copies = copies_of("ledger-lens");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(copies[0], old_copy.filename().string());
  bool freed = false;
  for (const Json& event : record["events"])
    if (event["id"] == "ledger-lens" && event["message"].get<std::string>().starts_with("Deleted earlier package copies; freed "))
      freed = true;
  EXPECT_TRUE(freed) << record.dump();
}

// How far an earlier removal got in the host before it stopped (killed, or the user removed the
// plugin through the host, which keeps its marketplace registered).
enum class LeftBehind { nothing, plugin_gone, plugin_and_marketplace_gone };

// Whatever an earlier removal left, the next one ends complete: the host lists, no marketplace
// of the tool is registered, its copy is gone, and a record a killed run left "prepared" is closed.
TEST_F(RemoveJobInProcess, HalfDoneRemovalsFinish) {
  struct Case {
    const char* what;
    LeftBehind left;
    bool killed;  // a "prepared" removal record is left as a killed run leaves it
    const char* reason;
  } cases[] = {
      {"plugin removed through the host", LeftBehind::plugin_gone, false, "removed"},
      {"killed before its first host command", LeftBehind::nothing, true, "removed"},
      {"killed after the plugin went", LeftBehind::plugin_gone, true, "removed"},
      {"killed after the marketplace went", LeftBehind::plugin_and_marketplace_gone, true, "not-installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.set_state(Json::object());
    install({"ledger-lens", "recipe-box"});
    ASSERT_EQ(copies_of("ledger-lens").size(), 1u);
    const HostCli host(StandInHost::program());
    const Json tool = *find_tool(context_->collection, "ledger-lens");
    if (c.killed) {
      TransactionRecord left;
      left.kind = TRANSACTION_REMOVE;
      left.id = "ledger-lens";
      left.selector = LEDGER_SELECTOR;
      test::write_file(data_ / "transactions" / "ledger-lens-killed.json", left.to_json().dump());
    }
    if (c.killed) {
      EXPECT_EQ(tools_with_prepared_removals(data_.path()), std::vector<std::string>{"ledger-lens"});
    }
    if (c.left != LeftBehind::nothing) {
      ASSERT_TRUE(host.remove_plugin(tool));
    }
    if (c.left == LeftBehind::plugin_and_marketplace_gone) {
      ASSERT_TRUE(host.remove_marketplace("corvane-ledger-lens"));
    }

    const Json done = final_of(remove({"ledger-lens"}), "ledger-lens");
    EXPECT_EQ(done["status"], "complete") << done;
    EXPECT_EQ(done["reason"], c.reason);
    auto list = host.list();
    ASSERT_TRUE(list) << list.error();
    EXPECT_FALSE(host_.state()["marketplaces"].contains("corvane-ledger-lens"));
    EXPECT_TRUE(host_.state()["marketplaces"].contains("corvane-recipe-box"));
    EXPECT_TRUE(copies_of("ledger-lens", true).empty());
    EXPECT_EQ(copies_of("recipe-box").size(), 1u);
    for (const Json& record : records_of("ledger-lens", "remove")) EXPECT_NE(record["state"], "prepared") << record;
    EXPECT_TRUE(tools_with_prepared_removals(data_.path()).empty());
    fs::remove_all(data_ / "transactions");
  }
}

// Unregistering the marketplace of a plugin the host no longer lists is a change like any other:
// when the host refuses it, the tool fails, the record says so and the copy stays with it.
TEST_F(RemoveJobInProcess, AHalfDoneRemovalThatFailsKeepsTheRegistrationAndItsCopy) {
  install({"ledger-lens"});
  const HostCli host(StandInHost::program());
  ASSERT_TRUE(host.remove_plugin(*find_tool(context_->collection, "ledger-lens")));
  host_.set_fault("marketplace remove", {{"times", 1}, {"exitCode", 1}, {"stderr", "Error: it broke"}});
  const Json done = final_of(remove({"ledger-lens"}), "ledger-lens");
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["message"], std::string("Error: it broke ") + REGISTRATION_RESTORED_NOTE);
  EXPECT_TRUE(host_.state()["marketplaces"].contains("corvane-ledger-lens"));
  EXPECT_EQ(copies_of("ledger-lens", true).size(), 2u) << "the copy and its mark stay";
  const auto removals = records_of("ledger-lens", "remove");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0]["state"], "failed");
}

// A host that cannot list because the copy its marketplace points at was deleted by hand: the
// removal rebuilds the copy, says so, and then removes the tool as usual.
TEST_F(RemoveJobInProcess, AHostBrokenByAMissingCopyIsMendedThenTheToolRemoved) {
  install({"ledger-lens", "recipe-box"});
  ASSERT_EQ(copies_of("ledger-lens").size(), 1u);
  fs::remove_all(data_ / "packages" / copies_of("ledger-lens")[0]);
  ASSERT_FALSE(HostCli(StandInHost::program()).list()) << "the host cannot list now";

  const Json record = remove({"ledger-lens"});
  EXPECT_EQ(final_of(record, "ledger-lens")["reason"], "removed") << record.dump();
  int mended = 0;
  for (const Json& event : record["events"])
    if (event["reason"] == "host-mended") {
      ++mended;
      EXPECT_EQ(event["status"], "working");
      EXPECT_NE(event["message"].get<std::string>().find("corvane-ledger-lens"), std::string::npos) << event;
    }
  EXPECT_EQ(mended, 1);
  EXPECT_TRUE(HostCli(StandInHost::program()).list());
  EXPECT_FALSE(host_.state()["marketplaces"].contains("corvane-ledger-lens"));
  EXPECT_TRUE(copies_of("ledger-lens", true).empty());
  EXPECT_EQ(host_entry("recipe-box@corvane-recipe-box")["enabled"], true);
}

// An install prepares its copy before it takes the lock; a removal of the same tool holding the
// lock meanwhile finds that copy finished and unused and deletes it. The install, once it holds
// the lock, finds its copy gone and builds it again: both runs end as they should.
TEST_F(RemoveJobInProcess, ARemovalDuringAnInstallsPreparationLeavesBothCorrect) {
  // The removal's marketplace list is slow: the install prepares its copy meanwhile.
  host_.set_fault("marketplace list", {{"times", 1}, {"sleep", 4}});
  const fs::path spans = std::string(std::getenv("CORVANE_STAND_IN_STATE")) + ".spans.log";
  Json removal;
  std::thread remover([&] { removal = remove({"ledger-lens"}); });
  const auto started = [&](const std::vector<std::string>& argv) {
    for (const auto& command : host_.commands())
      if (command == argv) return true;
    return false;
  };
  const std::vector<std::string> slow_list{"plugin", "marketplace", "list", "--json"};
  // Polled for events, never timed: a deadline only stops a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!started(slow_list) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::shared_ptr<SetupContext> installer = test::make_context(StandInHost::program(), data_.path());
  installer->lock_wait_seconds = 120;
  std::thread install_thread([&] {
    auto claim = BusyClaim::try_claim(installer->busy);
    run_install_job(installer, {"ledger-lens"}, std::move(*claim));
  });
  // The install has its copy and waits for the lock the removal holds.
  const auto waiting = [&] {
    const Json record = copy_job_record(*installer);
    for (const Json& event : record["events"])
      if (event["reason"] == "waiting") return true;
    return false;
  };
  while (!waiting() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool interleaved = test::read_file(spans).find("\"marketplace\"") == std::string::npos;
  remover.join();
  install_thread.join();
  ASSERT_TRUE(interleaved) << "the install must have prepared its copy while the removal listed";

  EXPECT_EQ(final_of(removal, "ledger-lens")["reason"], "not-installed") << removal.dump();
  const Json installed = copy_job_record(*installer);
  EXPECT_EQ(final_of(installed, "ledger-lens")["reason"], "installed") << installed.dump();
  EXPECT_EQ(host_entry(LEDGER_SELECTOR)["enabled"], true);
  const auto copies = copies_of("ledger-lens");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(fs::exists(data_ / "packages" / (copies[0] + ".complete")));
  EXPECT_EQ(host_.state()["marketplaces"]["corvane-ledger-lens"], (data_ / "packages" / copies[0]).string());
}

}  // namespace
}  // namespace corvane
