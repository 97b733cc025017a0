/*
 * Checks how setup keeps a copy of its program and manifest in the data folder for a later
 * uninstall. The tests use real files in temporary folders, while the host's state is a JSON list
 * built by hand. The first tests call keep_setup_copy directly; later ones call
 * settle_uninstall_path, which reads such a list and copies the program, leaves a newer copy alone
 * or reports that nothing is kept. Content shows which program is in place: the fixture's holds
 * "program v1", and copies planted as earlier ones hold other text.
 */
#include "install/kept_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/fixtures.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Members are built in the order declared, so program_ can use elsewhere_, and context_ is
// destroyed before the folders it works in. The program lies outside data_, which keeps the source
// and the kept copy apart.
class KeptSetup : public testing::Test {
 protected:
  void SetUp() override {
    test::write_file(program_, "program v1");
    context_ = test::make_context(std::nullopt, data_.path());
  }
  // The kit's folder is one level below the shared one, so another kit's folder or an older copy
  // can lie beside it.
  fs::path kept_dir() const { return data_ / KEPT_SETUP_FOLDER / "corvane-tools"; }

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
  // Content cannot tell a skipped copy from a fresh one with the same bytes. A file moved into
  // place over the old one would show another inode.
  const auto first_inode = facts.st_ino;

  // The same bytes again: the file is left as it is (a running copy is never replaced).
  ASSERT_TRUE(keep_setup_copy(*context_, program_));
  ASSERT_EQ(::stat(kept->c_str(), &facts), 0);
  EXPECT_EQ(facts.st_ino, first_inode);

  // A newer program replaces the kept one whole; no temporary file stays.
  test::write_file(program_, "program v2");
  ASSERT_TRUE(keep_setup_copy(*context_, program_));
  EXPECT_EQ(test::read_file(*kept), "program v2");
  // The whole listing is compared, so a leftover under any name fails the test.
  EXPECT_EQ(test::names_in(kept_dir()), (std::vector<std::string>{"collection.json", "corvane-setup"}));
}

TEST_F(KeptSetup, RunningFromTheKeptFolderCopiesNothing) {
  ASSERT_TRUE(keep_setup_copy(*context_, program_));
  const fs::path kept_program = kept_dir() / "corvane-setup";
  // This context has the kept folder as its kit folder, so source and target are the same files.
  // The text written next differs from "program v1", which would reveal a copy brought in from
  // program_.
  SetupContext from_kept(kept_dir(), data_.path(), std::nullopt, test::demo_collection());
  test::write_file(kept_program, "the running copy");
  auto again = keep_setup_copy(from_kept, kept_program);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, kept_program);
  EXPECT_EQ(test::read_file(kept_program), "the running copy");
}

TEST_F(KeptSetup, FailureNamesThePath) {
  // A plain file at the parent path makes it impossible to create the kit's folder below it.
  test::write_file(data_ / KEPT_SETUP_FOLDER, "a file where the folder belongs");
  auto kept = keep_setup_copy(*context_, program_);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().starts_with(kept_dir().string() + ": ")) << kept.error();
}

TEST_F(KeptSetup, EntryNamesTheKitAndUninstallsThroughTheKeptCopy) {
  test::write_file(data_ / "packages" / "a" / "file", std::string(3000, 'x'));
  auto kept = keep_setup_copy(*context_, program_);
  ASSERT_TRUE(kept);
  // Nothing is created at this path: the entry takes the program's location as given, while the
  // size below comes from the files really kept.
  const fs::path spaced = data_ / "with space" / "corvane-setup.exe";
  // 2026-12-17 03:35:38 UTC
  const os::UninstallEntry entry = kept_setup_entry(*context_, spaced, 1797478538);
  EXPECT_EQ(entry.key, "CorvaneToolsSetup-corvane-tools");
  EXPECT_EQ(entry.install_date, "20261217");
  EXPECT_EQ(entry.display_name, test::demo_collection()["name"]);
  EXPECT_EQ(entry.display_version, test::demo_collection()["version"]);
  EXPECT_EQ(entry.install_location, data_.path());  // this system's separators only
  EXPECT_EQ(entry.display_icon, spaced);
  // Without the quotes, the space in the path would split the program's name into two arguments.
  const std::string uninstall = "\"" + spaced.string() + "\" --uninstall all";
  EXPECT_EQ(entry.uninstall_string, uninstall);
  EXPECT_EQ(entry.quiet_uninstall_string, uninstall);
  // Adding 1023 before dividing rounds up to whole kilobytes: 3072 bytes give 3, and 3073 give 4.
  const auto kept_bytes = fs::file_size(*kept) + fs::file_size(kept_dir() / "collection.json");
  EXPECT_EQ(entry.estimated_size_kb, (kept_bytes + 3000 + 1023) / 1024) << "the kept copy and the packages";
}

// A host list with the given tools installed from `roots` (selector -> marketplace folder).
Json kept_host_list(const std::vector<std::pair<std::string, std::string>>& installed) {
  Json list{{"installed", Json::array()}, {"available", Json::array()}};
  for (const auto& [selector, root] : installed)
    list["installed"].push_back({{"pluginId", selector},
                                 {"enabled", true},
                                 {"marketplaceSource", {{"sourceType", "local"}, {"source", root}}}});
  return list;
}

// An id that the demo manifest lacks gives an empty string, not a test failure, so callers must
// pass one it has.
std::string kept_selector(const std::string& id) {
  const Json collection = test::demo_collection();  // kept: the loop walks a member of it
  for (const Json& tool : collection["tools"])
    if (tool["id"] == id) return tool["selector"];
  return {};
}

// What a finished job leaves: the copy is kept while a tool of the kit is in the host from
// setup's own copies, never lowered by an older kit, and nothing is kept for tools that came
// from elsewhere.
TEST_F(KeptSetup, UninstallPathFollowsWhatTheHostHolds) {
  // Both roots end in the same folder name, so only the parent folder tells setup's own copy from
  // a foreign one.
  const std::string own_root = (data_ / "packages" / "ledger-lens-1.4.0-0123456789ab").string();
  const std::string foreign_root = (elsewhere_ / "ledger-lens-1.4.0-0123456789ab").string();
  fs::create_directories(own_root);
  fs::create_directories(foreign_root);
  struct Case {
    const char* what;
    Json host_list;
    std::optional<std::string> kept_version;  // a manifest kept earlier, at this version
    bool kept_after;                          // the program was copied
    std::string_view reason;
  } cases[] = {
      {"a tool from setup's copy", kept_host_list({{kept_selector("ledger-lens"), own_root}}), std::nullopt, true,
       REASON_INSTALLED},
      {"the same version kept", kept_host_list({{kept_selector("ledger-lens"), own_root}}), "0.2.1", true,
       REASON_INSTALLED},
      {"an older version kept", kept_host_list({{kept_selector("ledger-lens"), own_root}}), "0.1.9", true,
       REASON_INSTALLED},
      {"a newer version kept", kept_host_list({{kept_selector("ledger-lens"), own_root}}), "0.10.0", false,
       REASON_NEWER_PRESERVED},
      {"only a foreign install", kept_host_list({{kept_selector("ledger-lens"), foreign_root}}), std::nullopt, false,
       REASON_REMOVED},
      {"nothing in the host", kept_host_list({}), std::nullopt, false, REASON_REMOVED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy left by the case before would otherwise count as kept earlier in this one.
    fs::remove_all(data_ / KEPT_SETUP_FOLDER);
    // The planted program carries its version in its text, for example "program 0.1.9", so it
    // cannot be mistaken for the fixture's "program v1".
    if (c.kept_version) {
      Json kept = test::demo_collection();
      kept["version"] = *c.kept_version;
      test::write_file(kept_dir() / "collection.json", kept.dump());
      test::write_file(kept_dir() / "corvane-setup", "program " + *c.kept_version);
    }
    const ToolResult result = settle_uninstall_path(*context_, c.host_list, program_);
    EXPECT_FALSE(result.failed()) << result.message;
    EXPECT_EQ(result.reason, c.reason);
    // Existence alone is not enough: in the newer case a program is there, but it is the planted
    // one, so copied must be false.
    const bool copied = fs::exists(kept_dir() / "corvane-setup") && test::read_file(kept_dir() / "corvane-setup") == "program v1";
    EXPECT_EQ(copied, c.kept_after);
    if (c.reason == REASON_NEWER_PRESERVED) {
      EXPECT_NE(result.message.find("(0.10.0)"), std::string::npos) << result.message;
      EXPECT_EQ(test::read_file(kept_dir() / "corvane-setup"), "program 0.10.0") << "the newer copy stays";
    }
  }
}

// Parts compare as numbers from the left: 0.10.0 is newer than 0.9.9 because 10 exceeds 9, though
// as text it would sort first. Equal versions are not newer, and neither is 0.2 against 0.2.0.
TEST(KeptVersion, OrdersDottedNumbersAndNeverGuesses) {
  struct Case {
    const char* kept;
    const char* ours;
    bool newer;
  } cases[] = {
      {"0.2.1", "0.2.0", true},  {"0.10.0", "0.9.9", true}, {"1.0", "0.99.99", true},
      {"0.2.1", "0.2.1", false}, {"0.2", "0.2.0", false},   {"0.2.0", "0.2.1", false},
      {"2026.8.31", "2026.8.4", true},
      {"beta", "0.2.1", false},  {"0.3.0", "preview", false},  // cannot be ordered: the running kit replaces it
  };
  for (const auto& c : cases) EXPECT_EQ(kept_version_is_newer(c.kept, c.ours), c.newer) << c.kept << " vs " << c.ours;
}

// Two kits share the host's directory tool: it counts for a kit only while no other kit kept
// here has a tool of its own in the host.
TEST_F(KeptSetup, TheDirectoryToolBelongsToTheLastKitThatUsesIt) {
  const std::string directory_root = (data_ / "packages" / "corvane-tools-0.2.1-0123456789ab").string();
  const std::string field_root = (data_ / "packages" / "everything-2026.8.31-0123456789ab").string();
  fs::create_directories(directory_root);
  fs::create_directories(field_root);
  // The second kit's manifest lists the demo kit's first tool and one tool that the demo kit does
  // not have, "everything".
  Json field = test::demo_collection();
  field["name"] = "Corvane Field Kit";
  field["tools"] = Json::array({test::demo_collection()["tools"][0],
                                {{"id", "everything"}, {"selector", "everything@corvane-everything"}}});
  test::write_file(data_ / KEPT_SETUP_FOLDER / "corvane-field-kit" / "collection.json", field.dump());

  const Json only_directory = kept_host_list({{kept_selector("corvane-tools"), directory_root}});
  const Json with_field = kept_host_list(
      {{kept_selector("corvane-tools"), directory_root}, {"everything@corvane-everything", field_root}});
  // A manifest kept by the other kit is not a claim by itself. Its tool "everything" must also be
  // in the host, which is the one difference between the two lists, and both answers flip with it.
  EXPECT_FALSE(other_kit_uses_directory_tool(*context_, only_directory));
  EXPECT_TRUE(kit_installed_from_own_copies(*context_, only_directory));
  EXPECT_TRUE(other_kit_uses_directory_tool(*context_, with_field));
  EXPECT_FALSE(kit_installed_from_own_copies(*context_, with_field));

  const ToolResult result = settle_uninstall_path(*context_, with_field, program_);
  EXPECT_EQ(result.reason, REASON_FOREIGN_PRESERVED);
  EXPECT_EQ(result.message, DIRECTORY_TOOL_SHARED_MESSAGE);
}

// A machine set up before kits had their own: the copy directly in "setup" is taken over by its
// own kit (its files go once this kit keeps its own) and left to any other kit.
TEST_F(KeptSetup, TheCopyFromBeforeKitsHadTheirOwnIsTakenOverByItsKitOnly) {
  const std::string own_root = (data_ / "packages" / "ledger-lens-1.4.0-0123456789ab").string();
  fs::create_directories(own_root);
  const Json list = kept_host_list({{kept_selector("ledger-lens"), own_root}});
  // The kit's own folder is not cleared between passes, so in the second pass "program v1" is
  // already kept and the older copy must still go.
  for (const bool ours : {false, true}) {
    SCOPED_TRACE(ours ? "this kit's" : "another kit's");
    Json legacy = test::demo_collection();
    // Only the name differs between the two manifests, so the name decides whose copy it is.
    if (!ours) legacy["name"] = "Another Kit";
    test::write_file(data_ / KEPT_SETUP_FOLDER / "collection.json", legacy.dump());
    test::write_file(data_ / KEPT_SETUP_FOLDER / "corvane-setup", "legacy program");
    // Ownership has to be asked before settling, which removes the older program when it is this
    // kit's.
    EXPECT_EQ(legacy_setup_is_this_kits(*context_), ours);
    EXPECT_FALSE(settle_uninstall_path(*context_, list, program_).failed());
    EXPECT_EQ(test::read_file(kept_dir() / "corvane-setup"), "program v1");
    EXPECT_EQ(fs::exists(data_ / KEPT_SETUP_FOLDER / "corvane-setup"), !ours);
  }
}

}  // namespace
}  // namespace corvane
