#include "install/kept_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/fixtures.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class KeptSetup : public testing::Test {
 protected:
  void SetUp() override {
    test::write_file(program_, "program v1");
    context_ = test::make_context(std::nullopt, data_.path());
  }
  fs::path kept_dir() const { return data_ / KEPT_SETUP_FOLDER; }

  test::TempDir data_;
  test::TempDir elsewhere_;
  fs::path program_ = elsewhere_ / "corvane-setup";
  std::unique_ptr<SetupContext> context_;
};

TEST_F(KeptSetup, CopiesTheProgramAndItsManifestThenReplacesOnlyWhatChanged) {
  auto kept = keep_setup_copy(*context_, program_);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, kept_dir() / "corvane-setup");
  EXPECT_EQ(test::read_file(*kept), "program v1");
  EXPECT_EQ(test::read_file(kept_dir() / "collection.json"), test::read_file(test::demo_kit_dir() / "collection.json"));
  struct stat facts {};
  ASSERT_EQ(::stat(kept->c_str(), &facts), 0);
  EXPECT_NE(facts.st_mode & S_IXUSR, 0u) << "the kept program can be started";
  const auto first_inode = facts.st_ino;

  // The same bytes again: the file is left as it is (a running copy is never replaced).
  ASSERT_TRUE(keep_setup_copy(*context_, program_));
  ASSERT_EQ(::stat(kept->c_str(), &facts), 0);
  EXPECT_EQ(facts.st_ino, first_inode);

  // A newer program replaces the kept one whole; no temporary file stays.
  test::write_file(program_, "program v2");
  ASSERT_TRUE(keep_setup_copy(*context_, program_));
  EXPECT_EQ(test::read_file(*kept), "program v2");
  EXPECT_EQ(test::names_in(kept_dir()), (std::vector<std::string>{"collection.json", "corvane-setup"}));
}

TEST_F(KeptSetup, RunningFromTheKeptFolderCopiesNothing) {
  ASSERT_TRUE(keep_setup_copy(*context_, program_));
  const fs::path kept_program = kept_dir() / "corvane-setup";
  SetupContext from_kept(kept_dir(), data_.path(), std::nullopt, test::demo_collection());
  test::write_file(kept_program, "the running copy");
  auto again = keep_setup_copy(from_kept, kept_program);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, kept_program);
  EXPECT_EQ(test::read_file(kept_program), "the running copy");
}

TEST_F(KeptSetup, FailureNamesThePath) {
  test::write_file(data_ / KEPT_SETUP_FOLDER, "a file where the folder belongs");
  auto kept = keep_setup_copy(*context_, program_);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().starts_with((data_ / KEPT_SETUP_FOLDER).string() + ": ")) << kept.error();
}

TEST_F(KeptSetup, EntryNamesTheKitAndUninstallsThroughTheKeptCopy) {
  test::write_file(data_ / "packages" / "a" / "file", std::string(3000, 'x'));
  auto kept = keep_setup_copy(*context_, program_);
  ASSERT_TRUE(kept);
  const fs::path spaced = data_ / "with space" / "corvane-setup.exe";
  const os::UninstallEntry entry = kept_setup_entry(*context_, spaced);
  EXPECT_EQ(entry.key, "CorvaneToolsSetup");
  EXPECT_EQ(entry.display_name, test::demo_collection()["name"]);
  EXPECT_EQ(entry.display_version, test::demo_collection()["version"]);
  EXPECT_EQ(entry.install_location, data_.path());
  EXPECT_EQ(entry.display_icon, spaced);
  const std::string uninstall = "\"" + spaced.string() + "\" --uninstall all";
  EXPECT_EQ(entry.uninstall_string, uninstall);
  EXPECT_EQ(entry.quiet_uninstall_string, uninstall);
  const auto kept_bytes = fs::file_size(*kept) + fs::file_size(kept_dir() / "collection.json");
  EXPECT_EQ(entry.estimated_size_kb, (kept_bytes + 3000 + 1023) / 1024) << "the kept copy and the packages";
}

}  // namespace
}  // namespace corvane
