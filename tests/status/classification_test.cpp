// How a kit tool stands against the host's plugin list.
#include "status/classification.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Checks how a kit tool's state is worked out from the host's plugin list, and how version texts
// become numbers. Small builders make a host list and a variant of one fixed kit tool; each table
// row hands such a pair to classify_tool and names the state it must give. Two further tables and
// a lookup test pin the parts beneath: the state texts, the choice of the host entry and the
// version parser. The cases share only constants, so they can run in any order.
const Json TOOL = {{"id", "ledger-lens"}, {"version", "1.2"}, {"selector", "ledger-lens@corvane-ledger-lens"}};

Json entry(Json version, Json enabled = true) {
  // The pluginId equals TOOL's selector and the name equals its id, so this entry matches by
  // identity. Rows about weaker or failed matches write their entries out by hand.
  Json e = {{"pluginId", "ledger-lens@corvane-ledger-lens"}, {"name", "ledger-lens"}};
  // A discarded value leaves the key out altogether, so a row can tell a missing member from one
  // of the wrong type.
  if (!version.is_discarded()) e["version"] = std::move(version);
  if (!enabled.is_discarded()) e["enabled"] = std::move(enabled);
  return e;
}

// Stands for "no such key" in entry and with_version. It is not JSON null, which would be stored
// as a present value.
const Json ABSENT = Json(Json::value_t::discarded);

Json listing(Json entries) { return Json{{"installed", std::move(entries)}, {"available", Json::array()}}; }

// The tool is taken by value, so erasing or replacing its version leaves the shared TOOL as it was
// for the other rows.
Json with_version(Json tool, Json version) {
  if (version.is_discarded()) tool.erase("version");
  else tool["version"] = std::move(version);
  return tool;
}

// One row: host_list is the whole listing rather than its entries, so malformed listings can be
// tried as well.
struct ClassifyCase {
  const char* name;
  Json host_list;
  Json tool;
  ToolState expected;
};
// Test names show the case, not its bytes.
void PrintTo(const ClassifyCase& c, std::ostream* out) { *out << c.name; }

class Classify : public testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, GivesTheState) {
  const ClassifyCase& c = GetParam();
  // Both sides go through tool_state_text so that a failure prints the states as words. This can
  // tell two states apart only while their texts differ, which StateTexts pins.
  EXPECT_EQ(tool_state_text(classify_tool(c.host_list, c.tool)), tool_state_text(c.expected));
}

// Equal texts are installed even when they are no version, as with two absent ones. Otherwise the
// numbers decide: 1.2 is a prefix of 1.2.0 and so older, and 1.10 beats 1.9 because 10 > 9.
// Different texts with equal numbers (1.02 and 1.2), or a text that does not parse, give conflict.
// Only a JSON false disables, and it outranks the version. Identity outranks a name match, even
// one listed earlier. Selector 1.0 must not match pluginId 1, although the JSON library's own ==
// calls them equal.
INSTANTIATE_TEST_SUITE_P(
    Classification, Classify,
    testing::Values(
        ClassifyCase{"empty_host", listing(Json::array()), TOOL, ToolState::available},
        ClassifyCase{"same_text", listing({entry("1.2")}), TOOL, ToolState::installed},
        ClassifyCase{"prefix_is_older", listing({entry("1.2")}), with_version(TOOL, "1.2.0"), ToolState::update},
        ClassifyCase{"longer_is_newer", listing({entry("1.2.0")}), TOOL, ToolState::newer},
        ClassifyCase{"numeric_order", listing({entry("1.10")}), with_version(TOOL, "1.9"), ToolState::newer},
        ClassifyCase{"numeric_order_older", listing({entry("1.9")}), with_version(TOOL, "1.10"), ToolState::update},
        ClassifyCase{"leading_zero_same_sequence", listing({entry("1.02")}), TOOL, ToolState::conflict},
        ClassifyCase{"plus_same_sequence", listing({entry("+1.2")}), TOOL, ToolState::conflict},
        ClassifyCase{"suffix", listing({entry("1.2-beta")}), TOOL, ToolState::conflict},
        ClassifyCase{"overflow", listing({entry("18446744073709551616")}), with_version(TOOL, "1"),
                     ToolState::conflict},
        ClassifyCase{"largest_value_compares", listing({entry("18446744073709551615")}), with_version(TOOL, "1"),
                     ToolState::newer},
        ClassifyCase{"host_version_absent", listing({entry(ABSENT)}), with_version(TOOL, "0.2.1"),
                     ToolState::conflict},
        ClassifyCase{"both_versions_absent", listing({entry(ABSENT)}), with_version(TOOL, ABSENT),
                     ToolState::installed},
        ClassifyCase{"host_version_number_reads_empty", listing({entry(1.2)}), with_version(TOOL, ""),
                     ToolState::installed},
        ClassifyCase{"kit_version_number_reads_empty", listing({entry("1.2")}), with_version(TOOL, 1.2),
                     ToolState::conflict},
        ClassifyCase{"disabled_beats_older", listing({entry("1.0", false)}), TOOL, ToolState::disabled},
        ClassifyCase{"disabled_same_version", listing({entry("1.2", false)}), TOOL, ToolState::disabled},
        ClassifyCase{"enabled_string_counts_enabled", listing({entry("1.0", "false")}), TOOL, ToolState::update},
        ClassifyCase{"enabled_zero_counts_enabled", listing({entry("1.2", 0)}), TOOL, ToolState::installed},
        ClassifyCase{"enabled_absent", listing({entry("1.2", ABSENT)}), TOOL, ToolState::installed},
        ClassifyCase{"first_identity_wins", listing({entry("1.0"), entry("1.2")}), TOOL, ToolState::update},
        ClassifyCase{"name_only_is_legacy",
                     listing({{{"pluginId", "ledger-lens@elsewhere"}, {"name", "ledger-lens"}, {"version", "1.2"}}}),
                     TOOL, ToolState::legacy},
        ClassifyCase{"identity_beats_name",
                     listing({{{"pluginId", "ledger-lens@elsewhere"}, {"name", "ledger-lens"}}, entry("1.0")}),
                     TOOL, ToolState::update},
        ClassifyCase{"other_plugin_only",
                     listing({{{"pluginId", "other@market"}, {"name", "other"}, {"version", "1.2"}}}), TOOL,
                     ToolState::available},
        ClassifyCase{"list_not_object", Json::array({entry("1.2")}), TOOL, ToolState::available},
        ClassifyCase{"installed_not_array", Json{{"installed", entry("1.2")}}, TOOL, ToolState::available},
        ClassifyCase{"installed_missing", Json{{"available", Json::array()}}, TOOL, ToolState::available},
        ClassifyCase{"entry_without_id_matches_tool_without_selector", listing({Json{{"version", "1.2"}}}),
                     Json{{"id", "x"}, {"version", "1.2"}}, ToolState::installed},
        ClassifyCase{"selector_integer_vs_fractional", listing({Json{{"pluginId", 1}, {"version", "1.2"}}}),
                     Json{{"id", "x"}, {"version", "1.2"}, {"selector", 1.0}}, ToolState::available},
        ClassifyCase{"selector_same_integer", listing({Json{{"pluginId", 1u}, {"version", "1.2"}}}),
                     Json{{"id", "x"}, {"version", "1.2"}, {"selector", 1}}, ToolState::installed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Classification, StateTexts) {
  // host_missing is pinned here alone: no classification row expects it.
  const std::pair<ToolState, const char*> texts[] = {
      {ToolState::available, "available"}, {ToolState::installed, "installed"},
      {ToolState::disabled, "disabled"},   {ToolState::update, "update"},
      {ToolState::newer, "newer"},         {ToolState::conflict, "conflict"},
      {ToolState::legacy, "legacy"},       {ToolState::host_missing, "host-missing"}};
  for (const auto& [state, text] : texts) EXPECT_EQ(tool_state_text(state), text);
}

TEST(Classification, FindHostEntryGivesTheFirstMatchInOrder) {
  // Both entries carry the same pluginId, so only their order in the list can decide between them.
  Json first = entry("1.0"), second = entry("2.0");
  first["marker"] = 1;
  const Json list = listing({{{"pluginId", "x@y"}}, first, second});
  const Json* found = find_host_entry(list, TOOL);
  ASSERT_NE(found, nullptr);
  // Comparing addresses shows that the result points into the caller's list, so it is usable only
  // while that list lives. Index 1 is right because x@y at index 0 does not match.
  EXPECT_EQ(found, &list["installed"][1]);
  EXPECT_EQ(find_host_entry(listing(Json::array()), TOOL), nullptr);
  EXPECT_EQ(find_host_entry(Json{{"installed", "text"}}, TOOL), nullptr);
  EXPECT_EQ(find_host_entry(Json("not an object"), TOOL), nullptr);
}

struct VersionCase {
  const char* text;
  // No value means the text is refused as a whole; there is no partial result for a text such as
  // 1.2a.
  std::optional<std::vector<std::uint64_t>> expected;
};
// Test names show the case, not its bytes.
void PrintTo(const VersionCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ParseVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(ParseVersion, GivesTheNumbersOrNone) {
  EXPECT_EQ(parse_version(GetParam().text), GetParam().expected) << GetParam().text;
}

using V = std::vector<std::uint64_t>;
// Each part between dots needs at least one digit and may have one leading plus, so +1.+2 gives
// {1, 2} while ++1, 1. and 1..2 give none. The limit is on the value, not the digit count:
// 18446744073709551615 still fits 64 bits behind three zeros, and one more is refused rather than
// wrapped round to 0. Spaces are not trimmed.
INSTANTIATE_TEST_SUITE_P(
    Classification, ParseVersion,
    testing::Values(VersionCase{"1", V{1}}, VersionCase{"0.2.1", V{0, 2, 1}}, VersionCase{"1.02", V{1, 2}},
                    VersionCase{"+1.+2", V{1, 2}}, VersionCase{"007", V{7}},
                    VersionCase{"18446744073709551615", V{18446744073709551615ull}},
                    VersionCase{"00018446744073709551615", V{18446744073709551615ull}},
                    VersionCase{"18446744073709551616", std::nullopt},
                    VersionCase{"99999999999999999999", std::nullopt}, VersionCase{"", std::nullopt},
                    VersionCase{".1", std::nullopt}, VersionCase{"1.", std::nullopt},
                    VersionCase{"1..2", std::nullopt}, VersionCase{"+", std::nullopt},
                    VersionCase{"++1", std::nullopt}, VersionCase{"-1", std::nullopt},
                    VersionCase{"1.2-beta", std::nullopt}, VersionCase{" 1", std::nullopt},
                    VersionCase{"1 ", std::nullopt}, VersionCase{"v1", std::nullopt},
                    VersionCase{"1.2a", std::nullopt}, VersionCase{"1+", std::nullopt},
                    VersionCase{"\xd9\xa1", std::nullopt}));

}  // namespace
}  // namespace corvane
