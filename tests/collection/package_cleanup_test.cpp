#include "collection/package_cleanup.h"

#include <gtest/gtest.h>

#include "collection/package_copy.h"
#include "support/fixtures.h"
#include "util/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The naming table the kit builder's tests read too.
Json copy_name_table() {
  return Json::parse(test::read_file(fs::path(CORVANE_SOURCE_DIR) / "tests/collection/copy_names.json"));
}

// Writes the plugin description a copy built for `plugin` carries (nothing for null).
void write_copy_plugin(const fs::path& copy, const Json& plugin) {
  fs::create_directories(copy);
  if (plugin.is_null()) return;
  test::write_file(copy / "plugins" / plugin["name"].get<std::string>() / ".codex-plugin/plugin.json", plugin.dump());
}

TEST(PackageCopyName, OneTableNamesCopiesAndTellsWhoseTheyAre) {
  const Json table = copy_name_table();
  for (const Json& c : table["names"])
    EXPECT_EQ(package_copy_name(c["id"].get<std::string>(), c["version"].get<std::string>(),
                                c["contentSha256"].get<std::string>()),
              c["name"]);
  for (const Json& c : table["claims"]) {
    test::TempDir data;
    const fs::path packages = data / "packages";
    write_copy_plugin(packages / c["name"].get<std::string>(), c["plugin"]);
    EXPECT_EQ(is_package_copy_of(c["name"].get<std::string>(), c["id"].get<std::string>(), packages), c["claimed"])
        << c.dump();
  }
}

// Copies of tool "a" and of tool "a-b" at every version of the table, each as it was built (its own
// plugin description at that version): each tool claims and deletes its own copies only.
TEST(PackageCleanup, EveryVersionTextIsCleanedUpWithoutTouchingAnotherToolsCopies) {
  const Json table = copy_name_table();
  test::TempDir data;
  const fs::path packages = data / "packages";
  std::vector<std::pair<std::string, fs::path>> copies;  // tool, copy
  for (const Json& version : table["versions"])
    for (const std::string id : {"a", "a-b"}) {
      const std::string name = package_copy_name(id, version.get<std::string>(), "0123456789abcdef");
      write_copy_plugin(packages / name, {{"name", id}, {"version", version}});
      test::write_file(packages / (name + ".complete"), "");
      copies.emplace_back(id, packages / name);
    }
  for (const auto& [id, copy] : copies) {
    EXPECT_TRUE(is_own_package_copy(data.path(), id, copy.string())) << copy;
    EXPECT_FALSE(is_own_package_copy(data.path(), id == "a" ? "a-b" : "a", copy.string())) << copy;
  }
  for (const std::string id : {"a", "a-b"}) {
    const CopyCleanup cleanup = delete_unused_copies(data.path(), id, {});
    EXPECT_TRUE(cleanup.failures.empty());
    for (const auto& [owner, copy] : copies) {
      const bool gone = owner == "a" || id == "a-b";
      EXPECT_EQ(fs::exists(copy), !gone) << id << ": " << copy;
      EXPECT_EQ(fs::exists(copy.string() + ".complete"), !gone) << id << ": " << copy;
    }
  }
}

TEST(PackageCleanup, DeletesOnlyTheToolsUnusedCopies) {
  test::TempDir data;
  const fs::path packages = data / "packages";
  for (const char* name : {"ledger-lens-1.0.0-0123456789ab", "ledger-lens-1.4.0-0123456789ab",
                           "ledger-lens-extra-1.0.0-0123456789ab", "staging-0123"})
    test::write_file(packages / name / "file.txt", "12345");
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
  const CopyCleanup cleanup = delete_unused_copies(data.path(), "ledger-lens", {});
  EXPECT_TRUE(cleanup.failures.empty());
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(test::read_file(outside / "keep.txt"), "kept");
}

TEST(SizeText, DecimalUnits) {
  EXPECT_EQ(size_text(0), "0 bytes");
  EXPECT_EQ(size_text(999), "999 bytes");
  EXPECT_EQ(size_text(129'000), "129 KB");
  EXPECT_EQ(size_text(129'400'000), "129.4 MB");
}

}  // namespace
}  // namespace corvane
