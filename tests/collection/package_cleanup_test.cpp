#include "collection/package_cleanup.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(PackageCopyName, BelongsToOneToolOnly) {
  struct Case {
    const char* name;
    const char* id;
    bool copy;
  } cases[] = {
      {"ledger-lens-1.4.0-0123456789ab", "ledger-lens", true},
      {"ledger-lens-1.4.0-0123456789ab", "ledger", false},  // version "lens-1.4.0" has a dash
      {"a-b-1-0123456789ab", "a", false},
      {"a-b-1-0123456789ab", "a-b", true},
      {"ledger-lens--0123456789ab", "ledger-lens", false},
      {"ledger-lens-1.4.0-0123456789AB", "ledger-lens", false},
      {"ledger-lens-1.4.0-0123456789a", "ledger-lens", false},
      {"ledger-lens-1.4.0_0123456789ab", "ledger-lens", false},
      {"staging-0123456789abcdef", "staging", false},
      {"x-1-0123456789ab", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_package_copy_of(c.name, c.id), c.copy) << c.name << " / " << c.id;
}

TEST(PackageCleanup, DeletesOnlyTheToolsUnusedCopies) {
  test::TempDir data;
  const fs::path packages = data / "packages";
  for (const char* name : {"ledger-lens-1.0.0-0123456789ab", "ledger-lens-1.4.0-0123456789ab",
                           "ledger-lens-extra-1.0.0-0123456789ab", "staging-0123"}) {
    test::write_file(packages / name / "file.txt", "12345");
    test::write_file(packages / (std::string(name) + ".complete"), "");
  }
  const CopyCleanup cleanup =
      delete_unused_copies(data.path(), "ledger-lens", {(packages / "ledger-lens-1.4.0-0123456789ab").string()});
  EXPECT_EQ(cleanup.freed_bytes, 5u);
  EXPECT_TRUE(cleanup.failures.empty());
  EXPECT_FALSE(fs::exists(packages / "ledger-lens-1.0.0-0123456789ab"));
  for (const char* kept : {"ledger-lens-1.4.0-0123456789ab", "ledger-lens-extra-1.0.0-0123456789ab", "staging-0123"})
    EXPECT_TRUE(fs::exists(packages / kept)) << kept;

  EXPECT_TRUE(is_own_package_copy(data.path(), "ledger-lens", (packages / "ledger-lens-1.4.0-0123456789ab").string()));
  EXPECT_FALSE(is_own_package_copy(data.path(), "ledger-lens", (data / "ledger-lens-1.4.0-0123456789ab").string()));
  EXPECT_FALSE(is_own_package_copy(data.path(), "ledger-lens", "/elsewhere/packages/ledger-lens-1.4.0-0123456789ab"));
}

TEST(PackageCleanup, ALinkInsideACopyIsRemovedNotFollowed) {
  test::TempDir data;
  test::TempDir outside;
  test::write_file(outside / "keep.txt", "kept");
  const fs::path copy = data / "packages" / "ledger-lens-1.0.0-0123456789ab";
  fs::create_directories(copy);
  fs::create_directory_symlink(outside.path(), copy / "link");
  test::write_file(copy.string() + ".complete", "");
  const CopyCleanup cleanup = delete_unused_copies(data.path(), "ledger-lens", {});
  EXPECT_TRUE(cleanup.failures.empty());
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(test::read_file(outside / "keep.txt"), "kept");
}

// Only a finished copy nothing uses goes. One without its mark may be another setup's copy that
// was just renamed into place and is not marked yet; a mark alone goes.
TEST(PackageCleanup, DeletesOnlyFinishedCopiesNothingUses) {
  struct Case {
    const char* what;
    bool copy;
    bool mark;
    bool used;
    bool copy_after;
    bool mark_after;
  } cases[] = {
      {"finished and unused", true, true, false, false, false},
      {"finished and registered", true, true, true, true, true},
      {"not finished", true, false, false, true, false},
      {"not finished and registered", true, false, true, true, false},
      {"a mark whose copy is gone", false, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir data;
    const fs::path copy = data / "packages" / "ledger-lens-1.4.0-0123456789ab";
    const fs::path mark = copy.string() + ".complete";
    fs::create_directories(data / "packages");
    if (c.copy) test::write_file(copy / "file.txt", "12345");
    if (c.mark) test::write_file(mark, "");
    std::vector<std::string> in_use{(data / "packages" / "recipe-box-1.0.0-0123456789ab").string()};
    if (c.used) in_use.push_back(copy.string());
    const CopyCleanup cleanup = delete_unused_copies(data.path(), "ledger-lens", in_use);
    EXPECT_TRUE(cleanup.failures.empty());
    EXPECT_EQ(fs::exists(copy), c.copy_after);
    EXPECT_EQ(fs::exists(mark), c.mark_after);
    EXPECT_EQ(cleanup.freed_bytes, c.copy && !c.copy_after ? 5u : 0u);
  }
}

TEST(SizeText, DecimalUnits) {
  EXPECT_EQ(size_text(0), "0 bytes");
  EXPECT_EQ(size_text(999), "999 bytes");
  EXPECT_EQ(size_text(129'000), "129 KB");
  EXPECT_EQ(size_text(129'400'000), "129.4 MB");
}

}  // namespace
}  // namespace corvane
