/*
 * Checks how a kit's display name becomes the slug that keeps kits apart on one machine. The slug
 * ends up in the uninstall entry key, the kept setup folder and the receipt file name, so two kits
 * sharing a data folder do not overwrite each other. Reading a receipt tries the kit's own file
 * first and then the shared one.
 */
#include "core/kit_identity.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A run of other characters becomes one hyphen, with none at either end: " -- 2.0!  " adds "-2-0".
// A name with nothing left falls back to "kit", so the slug is not empty.
TEST(KitIdentity, SlugIsTheNameAsTheReleaseFilesSpellIt) {
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {
      {"Corvane Tools", "corvane-tools"},
      {"Corvane Field Kit", "corvane-field-kit"},
      {"  Ledger & Recipes -- 2.0!  ", "ledger-recipes-2-0"},
      {"ÉQUIPE Outils", "quipe-outils"},  // letters outside ASCII are separators, never in a path
      {"../../evil", "evil"},
      {"C:\\Windows\\System32", "c-windows-system32"},
      {"", "kit"},
      {"!!!", "kit"},
  };
  for (const auto& c : cases) EXPECT_EQ(kit_slug(c.name), c.slug) << c.name;
}

TEST(KitIdentity, EachKitHasItsOwnEntryKeyKeptFolderAndReceipt) {
  test::TempDir data;
  // Both contexts use the same data folder and differ in the collection's name alone, so differing
  // results come from the slug.
  Json field = test::demo_collection();
  field["name"] = "Corvane Field Kit";
  const SetupContext demo({}, data.path(), std::nullopt, test::demo_collection());
  const SetupContext other({}, data.path(), std::nullopt, field);
  EXPECT_EQ(kit_uninstall_entry_key(demo.collection), "CorvaneToolsSetup-corvane-tools");
  EXPECT_EQ(kit_uninstall_entry_key(other.collection), "CorvaneToolsSetup-corvane-field-kit");
  EXPECT_EQ(kit_setup_folder(data.path(), demo.collection), data / "setup" / "corvane-tools");
  EXPECT_EQ(kit_setup_folder(data.path(), other.collection), data / "setup" / "corvane-field-kit");
  EXPECT_EQ(kit_receipt_path(demo), data / "receipt-corvane-tools.json");
  EXPECT_NE(kit_receipt_path(demo), kit_receipt_path(other));
}

// The choice remembered before kits had their own receipts still reads; a kit's own receipt
// wins over it, and another kit's own receipt is never read.
TEST(KitIdentity, ReceiptFallsBackToTheSharedOneOnly) {
  test::TempDir data;
  Json field = test::demo_collection();
  field["name"] = "Corvane Field Kit";
  const SetupContext demo({}, data.path(), std::nullopt, test::demo_collection());
  const SetupContext other({}, data.path(), std::nullopt, field);
  EXPECT_EQ(read_kit_receipt(demo), std::nullopt);

  test::write_file(data / RECEIPT_FILE_NAME, R"({"excluded": ["a"]})");
  EXPECT_EQ(read_kit_receipt(demo), Json::parse(R"({"excluded": ["a"]})"));

  test::write_file(kit_receipt_path(demo), R"({"excluded": ["b"]})");
  EXPECT_EQ(read_kit_receipt(demo), Json::parse(R"({"excluded": ["b"]})"));
  // The other kit has no receipt of its own, so it still reads the shared "a", not the "b" just
  // written for the first kit.
  EXPECT_EQ(read_kit_receipt(other), Json::parse(R"({"excluded": ["a"]})"));
}

}  // namespace
}  // namespace corvane
