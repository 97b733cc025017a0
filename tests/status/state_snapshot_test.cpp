// The state snapshot against the stand-in host and a temporary data folder.
#include "status/state_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "collection/manifest.h"
#include "host/plugin_commands.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::StandInHost;

// Builds snapshots from a SetupContext while the tests vary what feeds it: the host program, the
// files in the data folder, the manifest, the busy flag and the job record. Tools come from the
// manifest in its order, and their state, installed version and exclusion are worked out from the
// host's list and receipt.json. Several tests change the host or the folder and call snapshot()
// again on the same context, which shows that these inputs are read anew. Unusable inputs turn
// into an error text or a default inside the snapshot.
const std::vector<std::string> SNAPSHOT_MEMBERS = {"busy",       "dataPath", "hostError", "hostUse", "interruptedLock",
                                                   "job",        "otherSetup", "receipt", "tools",   "version"};

// The pointer leads into `snapshot`, so the caller must keep that value in a variable. An unknown
// id gives null, hence the ASSERT_TRUE before each use.
const Json* tool_in(const Json& snapshot, std::string_view id) {
  for (const Json& tool : snapshot["tools"])
    if (tool["id"] == id) return &tool;
  return nullptr;
}

class StateSnapshot : public testing::Test {
 protected:
  void SetUp() override {
    context_ = test::make_context(StandInHost::program(), data_.path());
    // A manifest that did not load stops the test here, before a body indexes into it.
    ASSERT_TRUE(context_->collection.is_object());
  }
  Json snapshot() { return build_state_snapshot(*context_); }

  StandInHost host_;
  test::TempDir data_;
  std::unique_ptr<SetupContext> context_;
};

TEST_F(StateSnapshot, WithoutHostEveryToolIsHostMissing) {
  context_ = test::make_context(std::nullopt, data_.path());
  const Json s = snapshot();
  EXPECT_EQ(s["hostError"], HOST_NOT_FOUND_MESSAGE);
  const Json& manifest_tools = context_->collection["tools"];
  ASSERT_EQ(s["tools"].size(), manifest_tools.size());
  for (std::size_t i = 0; i < manifest_tools.size(); ++i) {
    const Json& tool = s["tools"][i];
    EXPECT_EQ(tool["id"], manifest_tools[i]["id"]) << "manifest order";
    EXPECT_EQ(tool["name"], manifest_tools[i]["name"]);
    EXPECT_EQ(tool["version"], manifest_tools[i]["version"]);
    EXPECT_EQ(tool["state"], "host-missing");
    EXPECT_TRUE(tool.contains("installedVersion") && tool["installedVersion"].is_null());
    EXPECT_EQ(tool["excluded"], false);
    // Every demo tool but the directory bundles the demo server.
    EXPECT_EQ(tool["hasServer"], tool["id"] != "corvane-tools") << tool["id"];
    EXPECT_FALSE(tool.contains("files"));
  }
  EXPECT_TRUE(host_.commands().empty());
}

TEST_F(StateSnapshot, FreshDataFolderGivesTheInitialRecordAndDefaults) {
  const Json s = snapshot();
  std::vector<std::string> members;
  for (auto it = s.begin(); it != s.end(); ++it) members.push_back(it.key());
  // Iteration yields the keys sorted, so SNAPSHOT_MEMBERS must be sorted as well: hostError stands
  // before hostUse because 'E' sorts before 'U'. A member added to the snapshot needs its place in
  // that list.
  EXPECT_EQ(members, SNAPSHOT_MEMBERS);
  EXPECT_EQ(s["busy"], false);
  EXPECT_EQ(s["dataPath"], data_.path().string());
  EXPECT_TRUE(s["hostError"].is_null());
  EXPECT_EQ(s["hostUse"],
            "Use a fresh local desktop chat to verify the tools there. Native checks do not establish chat use.");
  EXPECT_EQ(s["interruptedLock"], false);
  EXPECT_EQ(s["otherSetup"], false);
  EXPECT_EQ(s["job"], JobRecord::initial());
  EXPECT_EQ(s["receipt"], Json::object());
  EXPECT_EQ(s["version"], "0.2.1");
  for (const Json& tool : s["tools"]) EXPECT_EQ(tool["state"], "available") << tool["id"];
  // One listing serves all tools, and a snapshot runs no other host command.
  EXPECT_EQ(host_.commands(), (std::vector<std::vector<std::string>>{{"plugin", "list", "--json"}}));
}

// The host found at start-up and gone since says what a host never found says, and the way back
// is the same: once the program is there again, the next snapshot lists normally.
TEST_F(StateSnapshot, HostProgramGoneSinceStartUpIsMissingInTheSameWords) {
  const fs::path moved = data_ / "codex";
  fs::copy_file(StandInHost::program(), moved);
  context_ = test::make_context(moved, data_.path());
  ASSERT_TRUE(snapshot()["hostError"].is_null());
  const fs::path aside = data_ / "codex-away";
  fs::rename(moved, aside);
  // The context is the same as before the rename, so the program's presence has to be judged at
  // snapshot time and not remembered from start-up.
  const Json gone = snapshot();
  EXPECT_EQ(gone["hostError"], HOST_NOT_FOUND_MESSAGE);
  for (const Json& tool : gone["tools"]) EXPECT_EQ(tool["state"], "host-missing") << tool["id"];
  fs::rename(aside, moved);
  EXPECT_TRUE(snapshot()["hostError"].is_null());
}

TEST_F(StateSnapshot, FailedListingIsReportedNotThrown) {
  // The newline that ends the host's complaint is not carried into hostError.
  host_.set_fault("list", {{"exitCode", 1}, {"stderr", "Error: config.toml is unreadable\n"}});
  const Json s = snapshot();
  EXPECT_EQ(s["hostError"], "Error: config.toml is unreadable");
  // Without a list nothing is known about installations, so the tools get the same state as when
  // the program is absent.
  for (const Json& tool : s["tools"]) EXPECT_EQ(tool["state"], "host-missing");
}

TEST_F(StateSnapshot, ToolsCarryStateAndInstalledVersion) {
  host_.preinstall(test::demo_kit_dir() / "ledger-lens", "ledger-lens@corvane-ledger-lens");
  // Starts from the state preinstall left, so the hand-made entries join the ledger-lens one
  // instead of replacing it.
  Json state = host_.state();
  // Hand-made entries: a number version, an entry without version, a switched-off plugin.
  state["installed"].push_back({{"pluginId", "meter-log@corvane-meter-log"}, {"marketplaceName", "corvane-ledger-lens"},
                                {"name", "meter-log"}, {"version", 7}, {"enabled", true}});
  state["installed"].push_back({{"pluginId", "plant-care@corvane-plant-care"}, {"name", "plant-care"},
                                {"marketplaceName", "corvane-ledger-lens"}});
  // The name matches a tool of the collection but the part after the @ does not, which makes it
  // legacy. Its version 9.9 is then not reported as the tool's installed version.
  state["installed"].push_back({{"pluginId", "reading-list@someone-else"}, {"name", "reading-list"},
                                {"marketplaceName", "corvane-ledger-lens"}, {"version", "9.9"}});
  host_.set_state(state);

  const Json s = snapshot();
  const Json* ledger = tool_in(s, "ledger-lens");
  ASSERT_TRUE(ledger);
  EXPECT_EQ((*ledger)["state"], "installed");
  EXPECT_EQ((*ledger)["installedVersion"], "1.4.0");
  const Json* meter = tool_in(s, "meter-log");
  ASSERT_TRUE(meter);
  EXPECT_EQ((*meter)["state"], "conflict");
  // An unusable version is still passed on as the host gave it, a number and not the text "7".
  EXPECT_TRUE(json_equal((*meter)["installedVersion"], 7));
  const Json* plant = tool_in(s, "plant-care");
  ASSERT_TRUE(plant);
  EXPECT_TRUE((*plant)["installedVersion"].is_null());
  const Json* reading = tool_in(s, "reading-list");
  ASSERT_TRUE(reading);
  EXPECT_EQ((*reading)["state"], "legacy");
  EXPECT_TRUE((*reading)["installedVersion"].is_null());
}

TEST_F(StateSnapshot, ComputedMembersReplaceTheRecordsOwn) {
  Json manifest = context_->collection;
  Json& first = manifest["tools"][0];
  // These three values contradict the host, which has nothing installed, and the folder, which has
  // no receipt. Were they copied through, the tool would read as installed and excluded. Members
  // the snapshot does not compute, such as `extra`, pass unchanged.
  first["state"] = "installed";
  first["installedVersion"] = "0.0.1";
  first["excluded"] = true;
  first["extra"] = {{"kept", true}};
  // The new context is complete before the assignment destroys the old one, so reading the old
  // one's paths and program here is fine.
  context_ = std::make_unique<SetupContext>(context_->kit_dir, context_->data_dir, context_->host_program,
                                            std::move(manifest));
  const Json tool = snapshot()["tools"][0];
  EXPECT_EQ(tool["state"], "available");
  EXPECT_TRUE(tool["installedVersion"].is_null());
  EXPECT_EQ(tool["excluded"], false);
  EXPECT_EQ(tool["extra"], Json({{"kept", true}}));
  EXPECT_EQ(tool["selector"], first["selector"]);
  EXPECT_EQ(tool["purpose"], first["purpose"]);
}

// The receipt and the excluded ids are expected separately because a receipt of an odd shape is
// still shown as it is, while it marks no tool.
struct ReceiptCase {
  const char* name;
  std::optional<std::string> file;  // none: no receipt.json
  Json expected_receipt;
  std::vector<std::string> excluded_ids;
};
// Test names show the case, not its bytes.
void PrintTo(const ReceiptCase& c, std::ostream* out) { *out << c.name; }

// Deriving from StateSnapshot gives each case its own host, data folder and context.
class SnapshotReceipt : public StateSnapshot, public testing::WithParamInterface<ReceiptCase> {};

TEST_P(SnapshotReceipt, IsReadAfreshAndMarksExcludedTools) {
  const ReceiptCase& c = GetParam();
  // The file appears only after SetUp made the context, so a receipt read once at that point would
  // miss it.
  if (c.file) test::write_file(data_ / "receipt.json", *c.file);
  const Json s = snapshot();
  EXPECT_EQ(s["receipt"], c.expected_receipt);
  for (const Json& tool : s["tools"]) {
    const bool expected = std::find(c.excluded_ids.begin(), c.excluded_ids.end(), tool["id"]) != c.excluded_ids.end();
    EXPECT_EQ(tool["excluded"], expected) << tool["id"];
  }
}

// Text that does not parse as exactly one document counts as no receipt, so "{} {}" gives an empty
// object. In excluded_ids, the 3 and "no-such" stay in the receipt but match no tool, leaving two
// marked. An `excluded` that is a plain string marks nothing, even if it spells a tool's id. Case
// names become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    StateSnapshot, SnapshotReceipt,
    testing::Values(
        ReceiptCase{"absent", std::nullopt, Json::object(), {}},
        ReceiptCase{"invalid", "{\"excluded\": [", Json::object(), {}},
        ReceiptCase{"two_documents", "{} {}", Json::object(), {}},
        ReceiptCase{"excluded_ids", "{\"excluded\": [\"ledger-lens\", 3, \"no-such\", \"plant-care\"]}",
                    Json{{"excluded", {"ledger-lens", 3, "no-such", "plant-care"}}}, {"ledger-lens", "plant-care"}},
        ReceiptCase{"excluded_not_array", "{\"excluded\": \"ledger-lens\"}", Json{{"excluded", "ledger-lens"}}, {}},
        ReceiptCase{"not_an_object", "[\"ledger-lens\"]", Json::array({"ledger-lens"}), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StateSnapshot, ReceiptThatIsAFolderCountsAsAbsent) {
  fs::create_directories(data_ / "receipt.json");
  EXPECT_EQ(snapshot()["receipt"], Json::object());
}

TEST_F(StateSnapshot, InterruptedLockFollowsTheLockFile) {
  test::write_file(data_ / "host-write.lock", "{\"at\":1,\"pid\":1}");
  EXPECT_EQ(snapshot()["interruptedLock"], true);
  fs::remove(data_ / "host-write.lock");
  EXPECT_EQ(snapshot()["interruptedLock"], false);
  // Presence under that name is what counts: a folder, which holds no lock record, sets the flag
  // too.
  fs::create_directory(data_ / "host-write.lock");
  EXPECT_EQ(snapshot()["interruptedLock"], true);
}

TEST_F(StateSnapshot, MissingDataFolderIsNoError) {
  // Neither folder level exists, and the snapshot answers with the defaults of an empty data
  // folder.
  context_ = test::make_context(StandInHost::program(), data_ / "not" / "made");
  const Json s = snapshot();
  EXPECT_EQ(s["receipt"], Json::object());
  EXPECT_EQ(s["interruptedLock"], false);
  EXPECT_EQ(s["dataPath"], (data_ / "not" / "made").string());
}

TEST_F(StateSnapshot, DataPathThatIsNotUnicodeIsReplaced) {
  // The byte 0xff never occurs in UTF-8, and JSON text has to be valid Unicode. It becomes U+FFFD,
  // the bytes EF BF BD, so the path shown differs from the one on disk.
  context_ = test::make_context(StandInHost::program(), data_ / "d\xff");
  EXPECT_EQ(snapshot()["dataPath"], data_.path().string() + "/d\xEF\xBF\xBD");
}

TEST_F(StateSnapshot, BusyFlagAndJobRecordAreCopied) {
  // No job runs here: the flag and the record are set by hand, the record being begun before an
  // event is appended to it.
  context_->busy = true;
  begin_job_record(*context_, JOB_INSTALL);
  append_working_event(*context_, "ledger-lens", "Checking package and current host state…");
  const Json s = snapshot();
  EXPECT_EQ(s["busy"], true);
  EXPECT_EQ(s["job"], copy_job_record(*context_));
  EXPECT_EQ(s["job"]["current"], "ledger-lens");
  EXPECT_EQ(s["job"]["events"].size(), 1u);
}

TEST_F(StateSnapshot, CompactTextListsMembersInByteOrder) {
  host_.preinstall(test::demo_kit_dir() / "ledger-lens", "ledger-lens@corvane-ledger-lens");
  // The keys are out of order at both levels, zeta before Alpha and b before a, so an order kept
  // from the file would fail the checks.
  test::write_file(data_ / "receipt.json", "{\"zeta\": 1, \"Alpha\": {\"b\": 1, \"a\": 2}, \"excluded\": []}");
  const std::string text = compact_text(snapshot());
  // Reading it back in document order shows the order it was written in.
  const auto ordered = nlohmann::ordered_json::parse(text);
  // Looks at one level only, which is why the nested objects are passed in separately.
  auto keys_sorted = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return std::is_sorted(keys.begin(), keys.end());
  };
  EXPECT_TRUE(keys_sorted(ordered));
  EXPECT_TRUE(keys_sorted(ordered["receipt"]));
  EXPECT_TRUE(keys_sorted(ordered["receipt"]["Alpha"]));
  EXPECT_TRUE(keys_sorted(ordered["job"]));
  for (const auto& tool : ordered["tools"]) EXPECT_TRUE(keys_sorted(tool));
}

}  // namespace
}  // namespace corvane
