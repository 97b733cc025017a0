/*
 * Builds package copies in temporary data folders and checks which of them a tool may claim and
 * which a cleanup deletes. A copy is a folder under packages, with an empty file of the same name
 * plus .complete beside it once it is finished. Ownership is read from the folder's name and,
 * where ids overlap, from the plugin description inside. delete_unused_copies gets the tool's id
 * and the copies in use, and reports freed bytes and failures.
 */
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
  // Found through the source folder, not the working directory, so the tests need the source tree
  // when they run.
  return Json::parse(test::read_file(fs::path(CORVANE_SOURCE_DIR) / "tests/collection/copy_names.json"));
}

// Writes the plugin description a copy built for `plugin` carries (nothing for null).
void write_copy_plugin(const fs::path& copy, const Json& plugin) {
  // The folder is made before the null check, so a copy without a description still exists, only
  // empty.
  fs::create_directories(copy);
  if (plugin.is_null()) return;
  // The subfolder takes the plugin's own name, which need not agree with the name of the copy
  // around it.
  test::write_file(copy / "plugins" / plugin["name"].get<std::string>() / ".codex-plugin/plugin.json", plugin.dump());
}

TEST(PackageCopyName, OneTableNamesCopiesAndTellsWhoseTheyAre) {
  const Json table = copy_name_table();
  for (const Json& c : table["names"])
    EXPECT_EQ(package_copy_name(c["id"].get<std::string>(), c["version"].get<std::string>(),
                                c["contentSha256"].get<std::string>()),
              c["name"]);
  // The other direction: from a folder's name back to its owner. Each claim gets its own data
  // folder holding just that one copy.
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
      // The ids overlap on purpose. At version 1.0.0 the copy of a-b is a-b-1.0.0-0123456789ab,
      // which could also be read as tool a at version b-1.0.0, so the name alone doesn't settle
      // the owner.
      const std::string name = package_copy_name(id, version.get<std::string>(), "0123456789abcdef");
      // Without this description nothing in the copy would tell the two readings of its name
      // apart.
      write_copy_plugin(packages / name, {{"name", id}, {"version", version}});
      test::write_file(packages / (name + ".complete"), "");
      copies.emplace_back(id, packages / name);
    }
  // Ownership is asked for all copies first, while every folder and its description still exist.
  for (const auto& [id, copy] : copies) {
    EXPECT_TRUE(is_own_package_copy(data.path(), id, copy.string())) << copy;
    EXPECT_FALSE(is_own_package_copy(data.path(), id == "a" ? "a-b" : "a", copy.string())) << copy;
  }
  for (const std::string id : {"a", "a-b"}) {
    const CopyCleanup cleanup = delete_unused_copies(data.path(), id, {});
    EXPECT_TRUE(cleanup.failures.empty());
    for (const auto& [owner, copy] : copies) {
      // The passes run in the order a, a-b. After the first only the copies of a are gone; after
      // the second both sets are.
      const bool gone = owner == "a" || id == "a-b";
      EXPECT_EQ(fs::exists(copy), !gone) << id << ": " << copy;
      EXPECT_EQ(fs::exists(copy.string() + ".complete"), !gone) << id << ": " << copy;
    }
  }
}

TEST(PackageCleanup, DeletesOnlyTheToolsUnusedCopies) {
  test::TempDir data;
  const fs::path packages = data / "packages";
  // These copies hold no plugin description, so their names decide. Only the 1.0.0 copy of
  // ledger-lens may go: 1.4.0 is passed as in use, ledger-lens-extra is another tool, and
  // staging-0123 is no tool's copy.
  for (const char* name : {"ledger-lens-1.0.0-0123456789ab", "ledger-lens-1.4.0-0123456789ab",
                           "ledger-lens-extra-1.0.0-0123456789ab", "staging-0123"}) {
    test::write_file(packages / name / "file.txt", "12345");
    test::write_file(packages / (std::string(name) + ".complete"), "");
  }
  const CopyCleanup cleanup =
      delete_unused_copies(data.path(), "ledger-lens", {(packages / "ledger-lens-1.4.0-0123456789ab").string()});
  // The five bytes of the one deleted file.txt; its mark is empty and adds nothing.
  EXPECT_EQ(cleanup.freed_bytes, 5u);
  EXPECT_TRUE(cleanup.failures.empty());
  EXPECT_FALSE(fs::exists(packages / "ledger-lens-1.0.0-0123456789ab"));
  for (const char* kept : {"ledger-lens-1.4.0-0123456789ab", "ledger-lens-extra-1.0.0-0123456789ab", "staging-0123"})
    EXPECT_TRUE(fs::exists(packages / kept)) << kept;

  // Being in use doesn't change ownership. The place does: the same name directly under the data
  // folder, or under another packages folder, is not this tool's copy.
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
  // The mark makes the copy count as finished. Without it the cleanup would leave the copy alone
  // and the link would never be put to the test.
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
    // The list always names another tool's copy, so a list that isn't empty must not by itself
    // protect the copy of ledger-lens.
    std::vector<std::string> in_use{(data / "packages" / "recipe-box-1.0.0-0123456789ab").string()};
    if (c.used) in_use.push_back(copy.string());
    const CopyCleanup cleanup = delete_unused_copies(data.path(), "ledger-lens", in_use);
    EXPECT_TRUE(cleanup.failures.empty());
    EXPECT_EQ(fs::exists(copy), c.copy_after);
    EXPECT_EQ(fs::exists(mark), c.mark_after);
    // Bytes count only for a copy that was there and is gone: 5 for the finished and unused one, 0
    // when just a mark was removed.
    EXPECT_EQ(cleanup.freed_bytes, c.copy && !c.copy_after ? 5u : 0u);
  }
}

// Units step by 1000, not 1024, so 129'000 is 129 KB. A decimal appears only when it is needed:
// 129'400'000 gives 129.4 MB, but 129 KB has none.
TEST(SizeText, DecimalUnits) {
  EXPECT_EQ(size_text(0), "0 bytes");
  EXPECT_EQ(size_text(999), "999 bytes");
  EXPECT_EQ(size_text(129'000), "129 KB");
  EXPECT_EQ(size_text(129'400'000), "129.4 MB");
}

}  // namespace
}  // namespace corvane
