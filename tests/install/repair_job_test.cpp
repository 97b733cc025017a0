// The repair job run in-process against the stand-in host: each way a package copy or its
// registration breaks, what is left alone, the enabled choice, a failing host command, and a
// host that changed before the lock.
#include "install/repair_job.h"

#include <gtest/gtest.h>

#include <functional>

#include "collection/listed_files.h"
#include "collection/manifest.h"
#include "install/install_job.h"
#include "support/fixtures.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::StandInHost;

const std::string LEDGER_ID = "ledger-lens";
const std::string LEDGER_PLUGIN = "ledger-lens@corvane-ledger-lens";
const std::string LEDGER_MARKET = "corvane-ledger-lens";

// Public: the tables of cases below reach into the fixture.
class RepairJobInProcess : public testing::Test {
 public:
  void SetUp() override { context_ = test::make_context(StandInHost::program(), data_.path()); }

  const Json& tool() const { return find_tool(context_->collection, LEDGER_ID)->get(); }
  fs::path copy() const { return *package_copy_folder(data_.path(), tool(), LEDGER_ID); }

  void install() {
    auto claim = BusyClaim::try_claim(context_->busy);
    const JobSummary summary = install_tools(*context_, {LEDGER_ID}, std::move(*claim));
    for (const ToolOutcome& outcome : summary.outcomes) ASSERT_EQ(outcome.status, "complete") << outcome.message;
    ASSERT_TRUE(fs::is_directory(copy()));
    host_.clear_log();
  }

  // The repair of ledger-lens: its one outcome.
  ToolOutcome repair() {
    auto claim = BusyClaim::try_claim(context_->busy);
    EXPECT_TRUE(claim);
    const JobSummary summary = repair_tools(*context_, {LEDGER_ID}, false, std::move(*claim));
    EXPECT_FALSE(context_->busy.load()) << "the job releases busy last";
    EXPECT_EQ(copy_job_record(*context_)["kind"], "repair");
    EXPECT_TRUE(summary.receipt_saved);
    EXPECT_EQ(summary.outcomes.size(), 1u);
    return summary.outcomes.empty() ? ToolOutcome{} : summary.outcomes.front();
  }

  Json listed_entry() const {
    const Json state = host_.state();
    for (const Json& entry : state["installed"])
      if (entry["pluginId"] == LEDGER_PLUGIN) {
        Json shown = entry;
        shown["registeredRoot"] = state["marketplaces"].value(LEDGER_MARKET, "");
        shown["disabled"] = state.contains("disabled") && std::ranges::find(state["disabled"], Json(LEDGER_PLUGIN)) !=
                                                              state["disabled"].end();
        return shown;
      }
    return nullptr;
  }

  // The copy as the manifest lists it: every file there with its digest.
  bool copy_whole() const {
    VerifiedFiles listed;
    const auto visited = for_each_listed_file(tool(), [&](const ListedFile& file) -> Result<void> {
      listed.push_back({file.path().value_or(""), {}, file.sha256().value_or(""), false});
      return {};
    });
    return visited && inspect_package_copy(copy(), listed) == CopyCondition::intact;
  }

  std::vector<std::string> set_aside() const {
    std::vector<std::string> names;
    for (const std::string& name : test::names_in(data_ / "packages"))
      if (name.starts_with("damaged-")) names.push_back(name);
    return names;
  }

  std::vector<Json> repair_records() const {
    std::vector<Json> found;
    if (!fs::is_directory(data_ / "transactions")) return found;
    for (const auto& entry : fs::directory_iterator(data_ / "transactions")) {
      Json record = Json::parse(test::read_file(entry.path()));
      if (record["kind"] == "repair") found.push_back(record);
    }
    return found;
  }

  bool host_ran(const std::string& operation) const {
    for (const auto& command : host_.commands())
      if (command.size() > 2 && command[1] == operation) return true;
    return false;
  }

  StandInHost host_;
  test::TempDir data_;
  std::shared_ptr<SetupContext> context_;
};

// A payload file of the tool, below its plugin folder.
fs::path some_plugin_file(const fs::path& copy) {
  for (const auto& entry : fs::recursive_directory_iterator(copy / "plugins"))
    if (entry.is_regular_file() && entry.path().filename() != "plugin.json") return entry.path();
  return {};
}

TEST_F(RepairJobInProcess, MendsEachKindOfBreakage) {
  struct Case {
    const char* what;
    std::function<void(RepairJobInProcess&)> breakage;
    std::string reason;
    std::size_t set_aside;  // copies kept aside
    bool moved;             // the marketplace pointed elsewhere before
  };
  const Case cases[] = {
      {"nothing broken", [](RepairJobInProcess&) {}, "intact", 0, false},
      {"a file deleted from the copy", [](RepairJobInProcess& t) { fs::remove(some_plugin_file(t.copy())); },
       "repaired", 1, false},
      {"a file changed in a finished copy",
       [](RepairJobInProcess& t) { test::write_file(some_plugin_file(t.copy()), "changed"); }, "repaired", 1, false},
      // The host cannot even list while a registered marketplace has no catalog.
      {"the catalog deleted",
       [](RepairJobInProcess& t) { fs::remove(t.copy() / ".agents/plugins/marketplace.json"); }, "repaired", 1, false},
      {"the copy folder deleted", [](RepairJobInProcess& t) { fs::remove_all(t.copy()); }, "repaired", 0, false},
      {"the marketplace on another of setup's copies",
       [](RepairJobInProcess& t) {
         const fs::path other = t.data_ / "packages" / "ledger-lens-0.0.1-0123456789ab";
         fs::copy(t.copy(), other, fs::copy_options::recursive);
         Json state = t.host_.state();
         state["marketplaces"][LEDGER_MARKET] = other.string();
         t.host_.set_state(state);
       },
       "repaired", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.set_state(Json::object());
    fs::remove_all(data_.path());
    fs::create_directories(data_.path());
    install();
    c.breakage(*this);

    const ToolOutcome outcome = repair();
    EXPECT_EQ(outcome.status, "complete") << outcome.message;
    EXPECT_EQ(outcome.reason, c.reason) << outcome.message;
    EXPECT_TRUE(copy_whole());
    EXPECT_EQ(set_aside().size(), c.set_aside);
    const Json entry = listed_entry();
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["registeredRoot"], copy().string());
    EXPECT_EQ(entry["enabled"], true);
    EXPECT_FALSE(fs::exists(data_ / "host-write.lock"));
    const auto records = repair_records();
    if (c.reason == "intact") {
      EXPECT_EQ(outcome.message, INTACT_MESSAGE);
      EXPECT_TRUE(records.empty());
      for (const auto& command : host_.commands()) EXPECT_EQ(command[1], "list") << "an intact tool changes nothing";
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["state"], "repaired");
    EXPECT_EQ(records[0]["stagedRoot"], copy().string());
    EXPECT_EQ(host_ran("marketplace"), c.moved);
    EXPECT_TRUE(host_ran("add")) << "an enabled plugin is added again from the whole copy";
    EXPECT_EQ(outcome.message.find(REPOINTED_NOTE) != std::string::npos, c.moved) << outcome.message;
  }
}

// What is not this setup's installation of this kit's version stays exactly as it is, and so do
// the data folder's copies.
TEST_F(RepairJobInProcess, LeavesAloneWhatSetupDidNotInstall) {
  struct Case {
    const char* what;
    std::function<void(RepairJobInProcess&)> arrange;
    std::string reason;
    std::string message;
  };
  const Case cases[] = {
      {"not installed", [](RepairJobInProcess&) {}, "not-installed", REPAIR_NOT_INSTALLED_MESSAGE},
      {"installed from the kit folder",
       [](RepairJobInProcess& t) { t.host_.preinstall(test::demo_kit_dir() / LEDGER_ID, LEDGER_PLUGIN); },
       "foreign-preserved", REPAIR_FOREIGN_MESSAGE},
      {"another version",
       [](RepairJobInProcess& t) {
         t.host_.preinstall(test::demo_kit_dir() / LEDGER_ID, LEDGER_PLUGIN);
         Json state = t.host_.state();
         state["installed"][0]["version"] = "0.0.1";
         t.host_.set_state(state);
       },
       "foreign-preserved", REPAIR_OTHER_VERSION_MESSAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.set_state(Json::object());
    c.arrange(*this);
    const Json before = host_.state();
    const auto data_before = test::folder_contents(data_ / "packages");

    const ToolOutcome outcome = repair();
    EXPECT_EQ(outcome.status, "complete");
    EXPECT_EQ(outcome.reason, c.reason);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(host_.state(), before);
    EXPECT_EQ(test::folder_contents(data_ / "packages"), data_before) << "no copy is built for a tool left alone";
    EXPECT_TRUE(repair_records().empty());
  }
}

// Adding a plugin enables it in the host, so a disabled tool is mended without an add and stays
// disabled, whether its copy was rebuilt or its marketplace moved back.
TEST_F(RepairJobInProcess, ADisabledToolStaysDisabled) {
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "marketplace moved back" : "copy rebuilt");
    host_.set_state(Json::object());
    fs::remove_all(data_.path());
    fs::create_directories(data_.path());
    install();
    Json state = host_.state();
    state["disabled"] = Json::array({LEDGER_PLUGIN});
    if (move) {
      const fs::path other = data_ / "packages" / "ledger-lens-0.0.1-0123456789ab";
      fs::copy(copy(), other, fs::copy_options::recursive);
      state["marketplaces"][LEDGER_MARKET] = other.string();
    } else {
      fs::remove(some_plugin_file(copy()));
    }
    host_.set_state(state);

    const ToolOutcome outcome = repair();
    EXPECT_EQ(outcome.reason, "repaired") << outcome.message;
    EXPECT_FALSE(host_ran("add"));
    const Json entry = listed_entry();
    EXPECT_EQ(entry["disabled"], true);
    EXPECT_EQ(entry["registeredRoot"], copy().string());
    EXPECT_TRUE(copy_whole());
  }
}

// A host command that fails puts the previous marketplace back; the record says so; the rebuilt
// copy stays whole and the damaged one stays aside.
TEST_F(RepairJobInProcess, AFailedHostCommandIsRolledBack) {
  install();
  const fs::path other = data_ / "packages" / "ledger-lens-0.0.1-0123456789ab";
  fs::copy(copy(), other, fs::copy_options::recursive);
  Json state = host_.state();
  state["marketplaces"][LEDGER_MARKET] = other.string();
  host_.set_state(state);
  host_.set_fault("add", {{"times", 1}, {"exitCode", 1}, {"stderr", "Error: it broke"}});

  const ToolOutcome outcome = repair();
  EXPECT_EQ(outcome.status, "failed");
  EXPECT_EQ(outcome.reason, "failed");
  EXPECT_NE(outcome.message.find("it broke"), std::string::npos) << outcome.message;
  EXPECT_NE(outcome.message.find("Previous marketplace and plugin restored."), std::string::npos) << outcome.message;
  const auto records = repair_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["state"], "failed");
  EXPECT_EQ(records[0]["previousMarketplaceRoot"], other.string());
  EXPECT_EQ(listed_entry()["registeredRoot"], other.string());
  EXPECT_EQ(listed_entry()["enabled"], true);

  // The next repair mends it.
  EXPECT_EQ(repair().reason, "repaired");
  EXPECT_EQ(listed_entry()["registeredRoot"], copy().string());
}

// Between the first list and the lock another setup removed or replaced the tool: the host phase
// leaves it as that setup made it.
TEST_F(RepairJobInProcess, AHostThatChangedBeforeTheLockIsLeftAlone) {
  install();
  const RepairPreparation prepared{std::nullopt, copy(), CopyCondition::damaged};
  const HostCli host(StandInHost::program());
  const Json empty{{"installed", Json::array()}, {"available", Json::array()}};
  const ToolResult result = repair_host_phase(*context_, host, empty, tool(), LEDGER_ID, prepared);
  EXPECT_EQ(result.kind, OutcomeKind::another_setup);
  EXPECT_EQ(result.reason, "host-changed");
  EXPECT_EQ(result.message, "Host state changed to available; preserved. Refresh before retrying.");
  EXPECT_TRUE(host_.commands().empty()) << "nothing ran in the host";
}

// Installing a tool already installed from this kit's copy judges that copy as a repair would: a
// whole copy is already installed with nothing run in the host, a damaged or missing one is mended
// by the repair's own steps (a disabled tool stays disabled), and an installation setup did not
// make from this kit's copy is left as it is.
TEST_F(RepairJobInProcess, InstallingAToolWhoseCopyNoLongerMatchesTheKitRepairsIt) {
  const auto disable = [](RepairJobInProcess& t) {
    Json state = t.host_.state();
    state["disabled"] = Json::array({LEDGER_PLUGIN});
    t.host_.set_state(state);
  };
  const auto another_copy = [](RepairJobInProcess& t) {
    const fs::path other = t.data_ / "packages" / "ledger-lens-0.0.1-0123456789ab";
    fs::copy(t.copy(), other, fs::copy_options::recursive);
    Json state = t.host_.state();
    state["marketplaces"][LEDGER_MARKET] = other.string();
    t.host_.set_state(state);
    fs::remove(some_plugin_file(other));
  };
  struct Case {
    const char* what;
    std::function<void(RepairJobInProcess&)> breakage;
    std::string reason;
    std::size_t set_aside;  // copies kept aside
    bool disabled;          // the tool is disabled before and after
  };
  const Case cases[] = {
      {"nothing broken", [](RepairJobInProcess&) {}, "already-installed", 0, false},
      {"a file deleted from the copy", [](RepairJobInProcess& t) { fs::remove(some_plugin_file(t.copy())); },
       "repaired", 1, false},
      {"the copy folder deleted", [](RepairJobInProcess& t) { fs::remove_all(t.copy()); }, "repaired", 0, false},
      {"disabled, whole", disable, "disabled-preserved", 0, true},
      {"disabled, a file deleted",
       [&](RepairJobInProcess& t) {
         disable(t);
         fs::remove(some_plugin_file(t.copy()));
       },
       "repaired", 1, true},
      // Installed from another of setup's copies (another build of this version): as before.
      {"on another of setup's copies, itself damaged", another_copy, "already-installed", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.set_state(Json::object());
    fs::remove_all(data_.path());
    fs::create_directories(data_.path());
    install();
    c.breakage(*this);
    const Json marketplaces_before = host_.state()["marketplaces"];

    auto claim = BusyClaim::try_claim(context_->busy);
    const JobSummary summary = install_tools(*context_, {LEDGER_ID}, std::move(*claim));
    ASSERT_EQ(summary.outcomes.size(), 2u);
    const ToolOutcome& outcome = summary.outcomes[0];
    EXPECT_EQ(outcome.status, "complete") << outcome.message;
    EXPECT_EQ(outcome.reason, c.reason) << outcome.message;
    EXPECT_EQ(summary.outcomes[1].reason, "already-installed") << "the directory tool's copy is whole";
    EXPECT_EQ(set_aside().size(), c.set_aside);
    const Json entry = listed_entry();
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["disabled"], c.disabled);
    const auto records = repair_records();
    if (c.reason != "repaired") {
      EXPECT_TRUE(records.empty());
      EXPECT_EQ(host_.state()["marketplaces"], marketplaces_before);
      for (const auto& command : host_.commands()) EXPECT_EQ(command[1], "list") << "nothing changes in the host";
      continue;
    }
    EXPECT_TRUE(copy_whole());
    EXPECT_EQ(entry["registeredRoot"], copy().string());
    ASSERT_EQ(records.size(), 1u) << "the repair's own record, under the install's lock";
    EXPECT_EQ(records[0]["state"], "repaired");
    EXPECT_EQ(host_ran("add"), !c.disabled) << "adding a plugin enables it";
    EXPECT_TRUE(outcome.message.starts_with("Already installed, but its package copy no longer matched this kit; "
                                            "repaired."))
        << outcome.message;
    EXPECT_EQ(outcome.message.find("stays disabled") != std::string::npos, c.disabled) << outcome.message;
  }
}

}  // namespace
}  // namespace corvane
