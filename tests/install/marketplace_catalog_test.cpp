// The checks that decide whether an earlier installation's marketplace may be replaced, on real
// catalog folders.
#include "install/marketplace_catalog.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const Json TOOL = {{"id", "ledger-lens"}, {"selector", "ledger-lens@corvane-ledger-lens"}};
// The plugin name equals the tool's id, not its full selector. The catalog's own name differs from
// the entry's marketplaceName, and the folder "./p" is never created, yet this catalog passes:
// neither is a reason to refuse.
const char* const ONE_PLUGIN = R"({"name": "old-market", "plugins": [{"name": "ledger-lens", "source": "./p"}]})";

Json local_entry(const fs::path& root) {
  return {{"pluginId", "ledger-lens@corvane-ledger-lens"},
          {"marketplaceName", "corvane-ledger-lens"},
          {"marketplaceSource", {{"sourceType", "local"}, {"source", root.string()}}}};
}

struct CatalogCase {
  const char* name;
  const char* nested_catalog;  // .agents/plugins/marketplace.json; nullptr: none, "/": a folder
  const char* root_catalog;    // marketplace.json; nullptr: none
  const char* expected;        // nullptr: passes
};
// GoogleTest finds this overload through the type's namespace and prints the case name in failures
// instead of the raw bytes of the struct.
void PrintTo(const CatalogCase& c, std::ostream* out) { *out << c.name; }

class Catalog : public testing::TestWithParam<CatalogCase> {};

TEST_P(Catalog, DecidesFromTheFirstCatalogThatIsAFile) {
  const CatalogCase& c = GetParam();
  test::TempDir root;
  // The null test must come first, since a std::string cannot be built from a null pointer. The
  // conversion makes this a comparison of text; two char pointers would compare addresses.
  if (c.nested_catalog && std::string(c.nested_catalog) == "/")
    fs::create_directories(root / ".agents/plugins/marketplace.json");
  else if (c.nested_catalog)
    test::write_file(root / ".agents/plugins/marketplace.json", c.nested_catalog);
  if (c.root_catalog) test::write_file(root / "marketplace.json", c.root_catalog);

  auto checked = check_previous_marketplace(local_entry(root.path()), root.path().string(), TOOL);
  if (!c.expected) {
    EXPECT_TRUE(checked) << checked.error();
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.expected);
  }
}

constexpr const char* OTHER_ENTRIES = "This marketplace also contains other entries; preserved for review.";

// To pass, the chosen catalog must be an object whose "plugins" array holds exactly one entry,
// named as the tool's id in the same letter case. An empty nested catalog is refused even beside a
// good root one, because the first file found decides. The case names become part of the test
// names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    PreviousMarketplace, Catalog,
    testing::Values(
        CatalogCase{"nested_catalog_with_the_one_tool", ONE_PLUGIN, nullptr, nullptr},
        CatalogCase{"root_catalog_with_the_one_tool", nullptr, ONE_PLUGIN, nullptr},
        CatalogCase{"nested_catalog_wins_over_root", R"({"plugins": []})", ONE_PLUGIN, OTHER_ENTRIES},
        CatalogCase{"nested_folder_falls_back_to_root", "/", ONE_PLUGIN, nullptr},
        CatalogCase{"no_catalog", nullptr, nullptr, "Previous marketplace catalog is unavailable; preserved"},
        CatalogCase{"only_a_folder", "/", nullptr, "Previous marketplace catalog is unavailable; preserved"},
        CatalogCase{"empty_plugins", R"({"plugins": []})", nullptr, OTHER_ENTRIES},
        CatalogCase{"two_plugins", R"({"plugins": [{"name": "ledger-lens"}, {"name": "x"}]})", nullptr, OTHER_ENTRIES},
        CatalogCase{"other_letter_case", R"({"plugins": [{"name": "Ledger-Lens"}]})", nullptr, OTHER_ENTRIES},
        CatalogCase{"plugins_not_an_array", R"({"plugins": {"name": "ledger-lens"}})", nullptr, OTHER_ENTRIES},
        CatalogCase{"top_level_array", R"([{"name": "ledger-lens"}])", nullptr, OTHER_ENTRIES}),
    [](const auto& info) { return std::string(info.param.name); });

// The comma after the array makes the JSON invalid. The expected text is taken from parse_json
// itself, so rewording the parser's message does not break this test.
TEST(PreviousMarketplace, InvalidCatalogGivesTheReadersMessageWithoutThePath) {
  test::TempDir root;
  test::write_file(root / "marketplace.json", R"({"plugins": [],})");
  auto checked = check_previous_marketplace(local_entry(root.path()), root.path().string(), TOOL);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), parse_json(R"({"plugins": [],})").error());
  EXPECT_EQ(checked.error().find(root.path().string()), std::string::npos);
}

TEST(PreviousMarketplace, SourceChecksComeBeforeAnyCatalogIsRead) {
  test::TempDir root;
  test::write_file(root / "marketplace.json", ONE_PLUGIN);

  // The catalog on disk would pass, so a refusal here can only come from the missing root.
  auto no_root = check_previous_marketplace(local_entry(root.path()), std::nullopt, TOOL);
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error(), "Existing source has no recoverable local marketplace root; preserved for review");

  // The match on "local" is exact, so "Local" is refused, and a null or a number must give the
  // same refusal rather than a type error.
  for (const Json& source_type : {Json("git"), Json("Local"), Json(nullptr), Json(1)}) {
    Json entry = local_entry(root.path());
    entry["marketplaceSource"]["sourceType"] = source_type;
    auto remote = check_previous_marketplace(entry, root.path().string(), TOOL);
    ASSERT_FALSE(remote) << source_type;
    EXPECT_EQ(remote.error(), "Existing marketplace is managed remotely; update it through its owner.");
  }
}

}  // namespace
}  // namespace corvane
