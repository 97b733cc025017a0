#include "install/purge.h"

#include <gtest/gtest.h>

#include "core/kit_identity.h"
#include "install/kept_setup.h"
#include "support/fixtures.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A data directory as runs leave it: the kit's kept copy, receipt, records, logs and leftovers.
void fill_data_dir(const fs::path& data) {
  test::write_file(data / "setup" / "corvane-tools" / "corvane-setup", "program");
  test::write_file(data / "setup" / "corvane-tools" / "collection.json", test::demo_collection().dump());
  test::write_file(data / "receipt-corvane-tools.json", "{}");
  test::write_file(data / "receipt.json", "{}");
  test::write_file(data / "transactions" / "ledger-lens-a.json", "{}");
  test::write_file(data / "recovery" / "a.json", "{}");
  test::write_file(data / "recovered-lock-0a1b.json", "{}");
  test::write_file(data / "logs" / "setup-20261217-033538-7.log", "log");
  test::write_file(data / "packages" / "staging-89ab" / "file", std::string(3000, 'x'));
  test::write_file(data / "packages" / "damaged-ledger-lens-1.4.0-89ab" / "file", "x");
  test::write_file(data / "downloads" / "ledger-lens-0123.zip", "zip");
  test::write_file(data / "host-write-0a1b.tmp", "{}");
}

// The only kit here: nothing of its setup stays, not even the data directory.
TEST(Purge, TheOnlyKitLeavesNothing) {
  test::TempDir home;
  const fs::path data = home / "data";
  fill_data_dir(data);
  auto context = test::make_context(std::nullopt, data);
  EXPECT_FALSE(other_kits_share_data_dir(*context));
  auto freed = carry_out_purge(plan_purge(*context));
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_GE(*freed, 3000u);
  EXPECT_FALSE(fs::exists(data)) << ::testing::PrintToString(test::names_in(data));
}

// Another kit shares the directory: its kept copy, receipt, records and logs stay; this kit's
// copy and receipt and the leftovers go. A package copy the host may still use is never touched.
TEST(Purge, AnotherKitKeepsWhatItUses) {
  test::TempDir home;
  const fs::path data = home / "data";
  fill_data_dir(data);
  Json field = test::demo_collection();
  field["name"] = "Corvane Field Kit";
  test::write_file(data / "setup" / "corvane-field-kit" / "collection.json", field.dump());
  test::write_file(data / "packages" / "everything-2026.8.31-0123456789ab" / "file", "in use");
  auto context = test::make_context(std::nullopt, data);
  EXPECT_TRUE(other_kits_share_data_dir(*context));
  ASSERT_TRUE(carry_out_purge(plan_purge(*context)));
  EXPECT_EQ(test::names_in(data / "setup"), std::vector<std::string>{"corvane-field-kit"});
  EXPECT_EQ(test::names_in(data / "packages"), std::vector<std::string>{"everything-2026.8.31-0123456789ab"});
  EXPECT_FALSE(fs::exists(data / "receipt-corvane-tools.json"));
  EXPECT_FALSE(fs::exists(data / "host-write-0a1b.tmp"));
  for (const char* shared : {"receipt.json", "transactions", "recovery", "logs", "downloads", "recovered-lock-0a1b.json"})
    EXPECT_TRUE(fs::exists(data / shared)) << shared;
}

// A machine set up before kits had their own: the copy directly in "setup" is this kit's when its
// manifest names this kit, and then goes too; another kit's stays, and so does what it shares.
TEST(Purge, TheCopyFromBeforeKitsHadTheirOwn) {
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "this kit's" : "another kit's");
    test::TempDir home;
    const fs::path data = home / "data";
    fill_data_dir(data);
    Json legacy = test::demo_collection();
    if (!ours) legacy["name"] = "Another Kit";
    test::write_file(data / "setup" / "collection.json", legacy.dump());
    test::write_file(data / "setup" / "corvane-setup", "legacy program");
    auto context = test::make_context(std::nullopt, data);
    ASSERT_TRUE(carry_out_purge(plan_purge(*context)));
    if (ours) EXPECT_FALSE(fs::exists(data));
    else EXPECT_EQ(test::names_in(data / "setup"), (std::vector<std::string>{"collection.json", "corvane-setup"}));
  }
}

}  // namespace
}  // namespace corvane
