// The receipt built from the demo kit's manifest and written into a real data folder.
#include "install/receipt.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

// Built on first use and then shared, so every test reads the same manifest; it is const because a
// change made by one test would reach the others.
const Json& collection() {
  static const Json value = test::demo_collection();
  return value;
}

// Ids in manifest order. The conversion to std::string throws on an id that is not a string, so
// this suits the demo kit but not the odd manifest further down.
std::vector<std::string> kit_ids() {
  std::vector<std::string> ids;
  for (const Json& tool : collection()["tools"]) ids.push_back(tool["id"]);
  return ids;
}

TEST(ReceiptExclusions, NeverHoldTheDirectoryToolAndKeepManifestOrder) {
  const std::vector<std::string> all = kit_ids();
  // The directory tool has to come first, because `others` drops it by position.
  ASSERT_EQ(all.front(), "corvane-tools");
  const std::vector<std::string> others(all.begin() + 1, all.end());

  EXPECT_EQ(receipt_exclusions(collection(), all), Json::array());
  EXPECT_EQ(receipt_exclusions(collection(), others), Json::array()) << "the directory tool need not be named";
  // Filtering `others` keeps manifest order, and the array comparisons below depend on order.
  Json without_ledger = Json::array();
  for (const auto& id : others)
    if (id != "ledger-lens") without_ledger.push_back(id);
  EXPECT_EQ(receipt_exclusions(collection(), {"ledger-lens"}), without_ledger);
  // A repeated id, or the directory tool named outright, gives the same result as asking for
  // ledger-lens alone.
  EXPECT_EQ(receipt_exclusions(collection(), {"ledger-lens", "ledger-lens", "corvane-tools"}), without_ledger);
  // An empty request excludes every tool but the directory tool.
  EXPECT_EQ(receipt_exclusions(collection(), {}), Json(others));
  EXPECT_EQ(receipt_exclusions(collection(), {"LEDGER-LENS"}), Json(others)) << "ids match byte for byte";
}

// The requested text "7" does not match the number 7, so that tool is excluded and its id stays a
// number. The tool without an id adds null instead of being skipped or throwing.
TEST(ReceiptExclusions, AnEntryWithANonStringIdIsExcludedAsItStands) {
  Json odd = {{"tools", {{{"id", "corvane-tools"}}, {{"id", 7}}, {{"name", "no id"}}}}};
  EXPECT_EQ(receipt_exclusions(odd, {"7"}), (Json{7, nullptr}));
}

TEST(BuildReceipt, HoldsExactlyItsMembers) {
  const std::vector<ToolOutcome> outcomes = {
      {"ledger-lens", "complete", "Installed. Open a fresh local chat to use it.", "installed"},
      {"corvane-tools", "failed", "Missing payload", "failed"}};
  // The previous receipt carries time 1700000000 and this one is given 1700000050, so a mix-up of
  // the two members would show.
  const Json receipt =
      build_receipt(collection(), JOB_INSTALL, ReceiptExclusions::from_request, outcomes, {"ledger-lens"}, Json{{"observedAt", 1700000000}}, 1700000050);
  // Comparing the whole key list makes an added member fail as well as a missing one. Keys come
  // out in alphabetical order, hence the order expected here.
  std::vector<std::string> names;
  for (auto it = receipt.begin(); it != receipt.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"collectionVersion", "dataPreserved", "excluded", "hostConversationUse",
                                             "kind", "observedAt", "outcomes", "previousObservedAt"}));
  EXPECT_EQ(receipt["collectionVersion"], "0.2.1");
  EXPECT_EQ(receipt["dataPreserved"], true);
  // Only ledger-lens was requested: the demo kit's tools less that one and the directory tool
  // leave nine.
  EXPECT_EQ(receipt["excluded"].size(), 9u);
  EXPECT_EQ(receipt["hostConversationUse"], "unverified");
  EXPECT_EQ(receipt["kind"], "install");
  EXPECT_EQ(receipt["observedAt"], 1700000050);
  // Outcomes keep the order they were given in, failed ones included.
  EXPECT_EQ(compact_text(receipt["outcomes"]),
            R"([{"id":"ledger-lens","message":"Installed. Open a fresh local chat to use it.","reason":"installed",)"
            R"("status":"complete"},{"id":"corvane-tools","message":"Missing payload","reason":"failed","status":"failed"}])");
  EXPECT_EQ(receipt["previousObservedAt"], 1700000000);
}

// A removal keeps the previous choice and takes out what it removed, so a later install of other
// tools does not put a removed one back; a failed removal and the directory tool change nothing.
TEST(BuildReceipt, ARemovalKeepsThePreviousExclusionsAndAddsWhatItRemoved) {
  // The result starts from these two in their own order. ledger-lens is already there and is not
  // added twice; plant-care is appended, since a complete "not-installed" outcome counts like a
  // removal.
  const Json excluded = Json::array({"recipe-box", "ledger-lens"});
  const std::vector<ToolOutcome> outcomes = {
      {"ledger-lens", "complete", "Removed", "removed"},
      {"plant-care", "complete", "Not installed", "not-installed"},
      {"meter-log", "failed", "Host said no", "failed"},
      {"corvane-tools", "complete", "Removed", "removed"},
  };
  // A previous receipt with no exclusions, or with a value that is not an array, counts as an
  // empty list.
  const std::pair<Json, Json> cases[] = {
      {Json{{"excluded", excluded}}, Json::array({"recipe-box", "ledger-lens", "plant-care"})},
      {Json::object(), Json::array({"ledger-lens", "plant-care"})},
      {Json{{"excluded", "odd"}}, Json::array({"ledger-lens", "plant-care"})},
  };
  for (const auto& [previous, expected] : cases) {
    // The request names only ledger-lens, yet plant-care is expected too: the outcomes decide what
    // is added, not the request.
    const Json receipt = build_receipt(collection(), JOB_REMOVE, ReceiptExclusions::kept_adding_removed, outcomes, {"ledger-lens"}, previous, 5);
    EXPECT_EQ(receipt["excluded"], expected) << previous.dump();
    EXPECT_EQ(receipt["kind"], "remove");
  }
  // With no outcomes the previous list comes back unchanged, although ledger-lens was requested.
  EXPECT_EQ(build_receipt(collection(), JOB_REMOVE, ReceiptExclusions::kept_adding_removed, {}, {"ledger-lens"},
                          Json{{"excluded", excluded}}, 5)["excluded"],
            excluded);
  // A repair changes no one's choice, whatever it ended complete.
  EXPECT_EQ(build_receipt(collection(), JOB_REPAIR, ReceiptExclusions::kept, outcomes, {"ledger-lens"},
                          Json{{"excluded", excluded}}, 5)["excluded"],
            excluded);
}

TEST(BuildReceipt, PreviousObservedAtIsCopiedWhateverItIs) {
  const std::pair<Json, Json> cases[] = {
      {Json::object(), nullptr},                 // first job: no previous receipt
      {Json{{"observedAt", "yesterday"}}, "yesterday"},
      {Json{{"observedAt", 1.5}}, 1.5},
      {Json::array({1, 2}), nullptr},            // previous receipt not an object
  };
  for (const auto& [previous, expected] : cases) {
    const Json receipt = build_receipt(collection(), JOB_INSTALL, ReceiptExclusions::from_request, {}, {}, previous, 5);
    EXPECT_TRUE(json_equal(receipt["previousObservedAt"], expected)) << previous;
    // The member is present even when its value is null, so a reader can tell a first receipt from
    // one lacking the member.
    EXPECT_TRUE(receipt.contains("previousObservedAt"));
  }
}

TEST(WriteReceipt, WritesReceiptJsonAndChainsTheNextOne) {
  test::TempDir home;
  auto context = test::make_context(std::nullopt, home / "data");
  // Every kit id is requested, so the exclusions checked below are empty.
  ASSERT_TRUE(write_receipt(*context, JOB_INSTALL, ReceiptExclusions::from_request, {{"corvane-tools", "complete", "done", "installed", OutcomeKind::complete}}, kit_ids(), Json::object()));
  const std::string first_text = test::read_file(home / "data/receipt-corvane-tools.json");
  ASSERT_TRUE(first_text.ends_with("}"));
  const Json first = Json::parse(first_text);
  // Parsing the file and formatting it again must give the same bytes, with no newline after the
  // closing brace.
  EXPECT_EQ(first_text, record_text(first));
  EXPECT_TRUE(first["previousObservedAt"].is_null());
  EXPECT_EQ(first["excluded"], Json::array());
  EXPECT_NE(first_text.find("\"excluded\": [],"), std::string::npos);

  // The first receipt is handed in as the previous one, and its time links the two. The second
  // write replaces the same file.
  ASSERT_TRUE(write_receipt(*context, JOB_INSTALL, ReceiptExclusions::from_request, {}, {}, first));
  const Json second = Json::parse(test::read_file(home / "data/receipt-corvane-tools.json"));
  EXPECT_EQ(second["previousObservedAt"], first["observedAt"]);
  EXPECT_EQ(second["outcomes"], Json::array());
}

TEST(WriteReceipt, PassesTheWriteFailureOn) {
  test::TempDir home;
  // A plain file in the folder's place makes the write fail without relying on permissions, which
  // a privileged user could bypass.
  test::write_file(home / "data", "a file where the data folder should be");
  auto context = test::make_context(std::nullopt, home / "data");
  auto written = write_receipt(*context, JOB_INSTALL, ReceiptExclusions::from_request, {}, {}, Json::object());
  ASSERT_FALSE(written);
  // Only the fixed part of the system error text is matched, as the number after it can differ
  // between platforms.
  EXPECT_NE(written.error().find(" (os error "), std::string::npos) << written.error();
}

}  // namespace
}  // namespace corvane
