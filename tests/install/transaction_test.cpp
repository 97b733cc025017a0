// Transactions and rollback against the stand-in host, which fails on cue; every case checks the
// exact host commands and the record left in the data folder.
#include "install/transaction.h"

#include <gtest/gtest.h>

#include <regex>

#include "collection/manifest.h"
#include "host/plugin_commands.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Commands = std::vector<std::vector<std::string>>;
using test::StandInHost;

const std::string SELECTOR = "ledger-lens@corvane-ledger-lens";
const std::string MARKET = "corvane-ledger-lens";

// Each test goes through run() and then reads the two places a transaction leaves traces: the
// command log of host_ and the records under data_. The package copies sit under work_, a separate
// temporary folder, so nothing the tests prepare there mixes with what the transaction writes.
class Transaction : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(StandInHost::program()));
    tool_ = find_tool(test::demo_collection(), "ledger-lens")->get();
    fs::create_directories(package_);
    fs::copy(test::demo_kit_dir() / "ledger-lens", package_, fs::copy_options::recursive);
  }

  // Without arguments this is a first install; an update passes the host's own entry and the root
  // it was registered from. The log is cleared so that host_.commands() holds only what this
  // transaction ran, but data_ is kept, so records add up over several runs in one test.
  ToolResult run(const Json* previous = nullptr, const std::optional<std::string>& root = std::nullopt) {
    host_.clear_log();
    return install_transaction(data_.path(), host_cli_, tool_, "ledger-lens", package_, previous, root);
  }

  // An earlier installation from another copy of the package, registered straight in the host.
  Json preinstall_previous() {
    fs::copy(test::demo_kit_dir() / "ledger-lens", previous_root_, fs::copy_options::recursive);
    host_.preinstall(previous_root_, SELECTOR);
    // The entry is read back from the host, so the transaction gets the shape the host itself
    // lists. Index 0 is the right one because the tests call this before anything else is
    // installed.
    return host_.state()["installed"][0];
  }

  // A missing folder gives an empty list, where the directory iterator would throw. The iterator's
  // order is unspecified, so index 0 is meaningful only when a test expects a single record.
  std::vector<Json> records() const {
    std::vector<Json> found;
    if (!fs::exists(data_ / "transactions")) return found;
    for (const auto& entry : fs::directory_iterator(data_ / "transactions")) {
      // The whole name has to match: the tool's id, 48 lowercase hex digits and .json. A temporary
      // file left beside the records would therefore fail the test as well.
      EXPECT_TRUE(std::regex_match(entry.path().filename().string(),
                                   std::regex("ledger-lens-[0-9a-f]{48}\\.json")))
          << entry.path();
      found.push_back(Json::parse(test::read_file(entry.path())));
    }
    return found;
  }

  // Wraps the varying words in the fixed ones: cmd({"list"}) gives plugin, list, --json.
  static std::vector<std::string> cmd(std::vector<std::string> middle) {
    middle.insert(middle.begin(), "plugin");
    middle.push_back("--json");
    return middle;
  }

  StandInHost host_;
  HostCli host_cli_{StandInHost::program()};
  test::TempDir data_;
  test::TempDir work_;
  // Members are initialized in the order they are declared, so work_ has to stay above the two
  // paths built from it.
  fs::path package_ = work_ / "packages" / "ledger-lens-1.4.0-abc";
  fs::path previous_root_ = work_ / "old-ledger-lens";
  Json tool_;
};

TEST_F(Transaction, FirstInstallIsRecordedInstalled) {
  const ToolResult result = run();
  EXPECT_FALSE(result.failed()) << result.message;
  EXPECT_EQ(result.message, "Installed. Open a fresh local chat to use it.");
  // With no previous installation there is no marketplace remove, and the run ends by listing the
  // plugins.
  EXPECT_EQ(host_.commands(), (Commands{cmd({"marketplace", "add", package_.string()}), cmd({"add", SELECTOR}),
                                        cmd({"list"})}));
  const auto found = records();
  ASSERT_EQ(found.size(), 1u);
  const Json& record = found[0];
  EXPECT_EQ(record["state"], "installed");
  EXPECT_EQ(record["kind"], "install");
  // What did not exist before is recorded as null, while error and rollback below are left out of
  // a successful record altogether.
  EXPECT_TRUE(record["previous"].is_null());
  EXPECT_TRUE(record["previousMarketplaceRoot"].is_null());
  EXPECT_EQ(record["stagedRoot"], package_.string());
  EXPECT_EQ(record["selector"], SELECTOR);
  EXPECT_EQ(record["id"], "ledger-lens");
  EXPECT_TRUE(record["at"].is_number_unsigned());
  EXPECT_FALSE(record.contains("error"));
  EXPECT_FALSE(record.contains("rollback"));
}

TEST_F(Transaction, FailedFirstInstallRunsNoRollbackCommand) {
  // A fault without "times" stays in force for every later add.
  host_.set_fault("add", {{"exitCode", 1}, {"stderr", "Error: add broke"}});
  const ToolResult result = run();
  EXPECT_TRUE(result.failed());
  EXPECT_EQ(result.message, "Error: add broke No previous marketplace root was recorded.");
  // The log ends at the failed add. With no earlier root to go back to, nothing more is run, not
  // even a remove of the marketplace just added.
  EXPECT_EQ(host_.commands(), (Commands{cmd({"marketplace", "add", package_.string()}), cmd({"add", SELECTOR})}));
  const auto found = records();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["state"], "failed");
  EXPECT_EQ(found[0]["error"], "Error: add broke");
  EXPECT_EQ(found[0]["rollback"], "No previous marketplace root was recorded.");
}

TEST_F(Transaction, FailedUpdateRestoresThePreviousMarketplaceAndPlugin) {
  const Json previous = preinstall_previous();
  // The fault is used up by the add from the new package, so the rollback's own add succeeds.
  host_.set_fault("add", {{"times", 1}, {"exitCode", 1}, {"stderr", "Error: add broke"}});
  const ToolResult result = run(&previous, previous_root_.string());
  EXPECT_TRUE(result.failed());
  EXPECT_EQ(result.message, "Error: add broke Previous marketplace and plugin restored.");
  // Two runs of the same three steps, first with the new root and then with the old one. Both
  // roots use one marketplace name, so the registered one is removed before the other is added.
  EXPECT_EQ(host_.commands(),
            (Commands{cmd({"marketplace", "remove", MARKET}), cmd({"marketplace", "add", package_.string()}),
                      cmd({"add", SELECTOR}), cmd({"marketplace", "remove", MARKET}),
                      cmd({"marketplace", "add", previous_root_.string()}), cmd({"add", SELECTOR})}));
  // The host is back where it was: the plugin from the previous root.
  const Json state = host_.state();
  EXPECT_EQ(state["marketplaces"][MARKET], previous_root_.string());
  ASSERT_EQ(state["installed"].size(), 1u);
  EXPECT_EQ(state["installed"][0]["marketplaceSource"]["source"], previous_root_.string());

  const auto found = records();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["state"], "failed");
  EXPECT_EQ(found[0]["previous"], previous);
  EXPECT_EQ(found[0]["previousMarketplaceRoot"], previous_root_.string());
  EXPECT_EQ(found[0]["rollback"], "Previous marketplace and plugin restored.");
}

TEST_F(Transaction, RollbackThatFailsNeedsAttention) {
  const Json previous = preinstall_previous();
  // No "times" here, so the same error hits twice: once in the update and once when the rollback
  // adds the plugin again. That is why the message below carries it on both sides of the rollback
  // note.
  host_.set_fault("add", {{"exitCode", 1}, {"stderr", "Error: add broke"}});
  const ToolResult result = run(&previous, previous_root_.string());
  EXPECT_TRUE(result.failed());
  EXPECT_EQ(result.message, "Error: add broke Rollback needs attention: Error: add broke");
  EXPECT_EQ(records()[0]["rollback"], "Rollback needs attention: Error: add broke");
}

TEST_F(Transaction, RollbackStopsAtAnUnregistrablePreviousRoot) {
  const Json previous = preinstall_previous();
  // Limited to one failure, so that what stops the rollback is the missing folder and not this
  // fault.
  host_.set_fault("add", {{"times", 1}, {"exitCode", 1}, {"stderr", "Error: add broke"}});
  fs::remove_all(previous_root_);  // the previous root no longer registers
  const ToolResult result = run(&previous, previous_root_.string());
  EXPECT_TRUE(result.failed());
  // rfind from position 0 compared with 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(result.message.rfind("Error: add broke Rollback needs attention: Error: no marketplace catalog in ", 0), 0u)
      << result.message;
  const Commands commands = host_.commands();
  // A complete rollback makes six commands in all; here the sixth, the plugin add, is missing.
  ASSERT_EQ(commands.size(), 5u) << "the plugin is not added again after the marketplace add failed";
  EXPECT_EQ(commands.back(), cmd({"marketplace", "add", previous_root_.string()}));
}

TEST_F(Transaction, PreviousEntryWithoutMarketplaceNameLeavesThePreparedRecord) {
  Json previous = preinstall_previous();
  previous.erase("marketplaceName");
  const ToolResult result = run(&previous, previous_root_.string());
  EXPECT_TRUE(result.failed());
  EXPECT_EQ(result.message, "Missing marketplaceName");
  EXPECT_TRUE(host_.commands().empty());
  const auto found = records();
  ASSERT_EQ(found.size(), 1u);
  // The record is written before the missing name is noticed, and it stays at prepared instead of
  // moving to failed. No host command has run by then, so there is nothing to roll back.
  EXPECT_EQ(found[0]["state"], "prepared");
}

TEST_F(Transaction, UnwritableRecordFolderStopsBeforeTheHost) {
  // A plain file in the folder's place blocks the record even for root, whom folder permissions
  // would not stop.
  test::write_file(data_ / "transactions", "a file where the folder belongs");
  const ToolResult result = run();
  EXPECT_TRUE(result.failed());
  EXPECT_NE(result.message.find("(os error "), std::string::npos) << result.message;
  EXPECT_TRUE(host_.commands().empty());
}

TEST_F(Transaction, EveryAttemptHasItsOwnRecord) {
  ASSERT_FALSE(run().failed());
  ASSERT_FALSE(run().failed());  // the host answers alreadyAdded and installs again
  // Both names start with the same tool id, so the two records stay apart by their hex digits
  // alone.
  EXPECT_EQ(records().size(), 2u);
}

}  // namespace
}  // namespace corvane
