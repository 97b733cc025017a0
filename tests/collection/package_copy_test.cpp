// Managed package copies in a real data folder, and the demo kit's packages end to end.
#include "collection/package_copy.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <thread>

#include "collection/listed_files.h"
#include "collection/manifest.h"
#include "support/fixtures.h"
#include "platform/sha256.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

bool executable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

// A file's bytes, or "(absent)".
std::string package_file_or_absent(const fs::path& path) {
  return fs::exists(path) ? test::read_file(path) : std::string("(absent)");
}

// A file as the kit holds it: its place, bytes and execute bit.
struct KitFile {
  std::string path;
  std::string bytes;
  bool executable = false;
};

class EnsurePackageCopy : public testing::Test {
 protected:
  // Writes `files` into the test's kit folder and gives them as verification would.
  VerifiedFiles kit_files(const std::vector<KitFile>& files) {
    VerifiedFiles verified;
    for (const KitFile& file : files) {
      const fs::path source = kit_ / file.path;
      test::write_file(source, file.bytes);
      verified.push_back({file.path, source.native(), sha256_hex(file.bytes), file.executable});
    }
    return verified;
  }

  Result<fs::path> ensure(const VerifiedFiles& files) { return ensure_package_copy(data_.path(), tool_, "ledger", files); }
  fs::path expected_folder() const { return data_ / "packages/ledger-1.4.0-0123456789ab"; }
  fs::path expected_mark() const { return data_ / "packages/ledger-1.4.0-0123456789ab.complete"; }

  test::TempDir data_;
  test::TempDir kit_;
  Json tool_ = {{"id", "ledger"}, {"version", "1.4.0"}, {"contentSha256", "0123456789abcdef0123"}};
  const std::vector<KitFile> kit_files_ = {{"plugins/ledger/server", "#!/bin/sh\necho hi\n", true},
                                           {"plugins/ledger/.codex-plugin/plugin.json", "{\"name\":\"ledger\"}", false},
                                           {"README", std::string("a\0b", 3), false}};
  VerifiedFiles files_ = kit_files(kit_files_);
};

TEST_F(EnsurePackageCopy, BuildsTheFolderWithTheVerifiedBytesAndExecuteBits) {
  auto folder = ensure(files_);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, expected_folder());
  for (const KitFile& file : kit_files_) {
    EXPECT_EQ(test::read_file(*folder / file.path), file.bytes) << file.path;
    EXPECT_EQ(executable(*folder / file.path), file.executable) << file.path;
  }
  // The staging folder was renamed into place and marked finished; nothing else is left.
  EXPECT_EQ(test::names_in(data_ / "packages"),
            (std::vector<std::string>{"ledger-1.4.0-0123456789ab", "ledger-1.4.0-0123456789ab.complete"}));
}

TEST_F(EnsurePackageCopy, NoFilesGiveAnEmptyFolder) {
  auto folder = ensure({});
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(fs::is_directory(*folder));
  EXPECT_TRUE(fs::is_empty(*folder));
}

TEST_F(EnsurePackageCopy, SameFilesAreReusedWithoutWriting) {
  ASSERT_TRUE(ensure(files_));
  test::write_file(expected_folder() / "extra-unlisted.txt", "not looked at");
  const auto written = fs::last_write_time(expected_folder() / "README");
  auto again = ensure(files_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, expected_folder());
  EXPECT_EQ(fs::last_write_time(expected_folder() / "README"), written);
  EXPECT_EQ(test::names_in(data_ / "packages").size(), 2u) << "no staging folder was made";
}

// A copy whose files reached the folder but not its mark (a power cut after the rename, or a
// copy an earlier setup made) is reused when it holds the same files, and then marked.
TEST_F(EnsurePackageCopy, UnmarkedCopyWithTheSameFilesIsReusedAndMarked) {
  ASSERT_TRUE(ensure(files_));
  fs::remove(expected_mark());
  const auto written = fs::last_write_time(expected_folder() / "README");
  auto again = ensure(files_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(fs::last_write_time(expected_folder() / "README"), written);
  EXPECT_TRUE(fs::exists(expected_mark()));
}

// A copy cut short before it was marked finished would fail every run the same way: it is set
// aside as it is and built again. A finished copy that differs was changed by someone and stays
// refused.
TEST_F(EnsurePackageCopy, CutShortCopyIsSetAsideAndRebuiltWhileAChangedFinishedOneIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    bool marked;
    std::string refusal;  // empty: rebuilt
  };
  const std::string modified = MODIFIED_PACKAGE_MESSAGE;
  const Case cases[] = {
      {"truncated, unmarked", [](const fs::path& p) { fs::resize_file(p / "README", 0); }, false, ""},
      {"zero-filled, unmarked", [](const fs::path& p) { test::write_file(p / "README", std::string(3, '\0')); }, false, ""},
      {"file missing, unmarked", [](const fs::path& p) { fs::remove(p / "plugins/ledger/server"); }, false, ""},
      {"truncated, marked", [](const fs::path& p) { fs::resize_file(p / "README", 0); }, true, modified},
      {"edited, marked", [](const fs::path& p) { test::write_file(p / "README", std::string("a\0c", 3)); }, true, modified},
      {"file missing, marked", [](const fs::path& p) { fs::remove(p / "plugins/ledger/server"); }, true,
       "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    const fs::path folder = data / "packages/ledger-1.4.0-0123456789ab";
    ASSERT_TRUE(ensure_package_copy(data.path(), tool_, "ledger", files_));
    c.damage(folder);
    if (!c.marked) fs::remove(data / "packages/ledger-1.4.0-0123456789ab.complete");
    const std::string damaged_readme = package_file_or_absent(folder / "README");

    auto again = ensure_package_copy(data.path(), tool_, "ledger", files_);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), c.refusal);
      EXPECT_EQ(package_file_or_absent(folder / "README"), damaged_readme) << "left as it was";
      EXPECT_EQ(test::names_in(data / "packages").size(), 2u) << "nothing set aside or staged";
      continue;
    }
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, folder);
    for (const KitFile& file : kit_files_) EXPECT_EQ(test::read_file(folder / file.path), file.bytes) << file.path;
    EXPECT_TRUE(fs::exists(data / "packages/ledger-1.4.0-0123456789ab.complete"));
    // The cut-short copy is kept, set aside as it was.
    std::vector<std::string> aside;
    for (const std::string& name : test::names_in(data / "packages"))
      if (name.starts_with("damaged-ledger-1.4.0-0123456789ab-")) aside.push_back(name);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(std::regex_match(aside[0], std::regex("damaged-ledger-1\\.4\\.0-0123456789ab-[0-9a-f]{48}"))) << aside[0];
    EXPECT_EQ(package_file_or_absent(data / "packages" / aside[0] / "README"), damaged_readme);
  }
}

TEST_F(EnsurePackageCopy, ModifiedCopyIsPreservedAndRefused) {
  ASSERT_TRUE(ensure(files_));
  test::write_file(expected_folder() / "README", std::string("a\0c", 3));  // same length, one byte differs
  auto again = ensure(files_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "An existing managed package was modified; it was preserved. Choose a clean kit or contact support.");
  EXPECT_EQ(test::read_file(expected_folder() / "README"), std::string("a\0c", 3));

  test::write_file(expected_folder() / "README", std::string("a\0b\n", 4));  // one byte longer
  EXPECT_FALSE(ensure(files_));
}

TEST_F(EnsurePackageCopy, DeletedListedFileGivesTheReadError) {
  ASSERT_TRUE(ensure(files_));
  fs::remove(expected_folder() / "README");
  auto again = ensure(files_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(expected_folder() / "README"));
}

TEST_F(EnsurePackageCopy, MissingMembersAreNamed) {
  Json no_digest = tool_;
  no_digest.erase("contentSha256");
  EXPECT_EQ(ensure_package_copy(data_.path(), no_digest, "ledger", files_).error(), "Missing contentSha256");
  Json no_version = tool_;
  no_version["version"] = 140;
  EXPECT_EQ(ensure_package_copy(data_.path(), no_version, "ledger", files_).error(), "Missing version");
}

TEST_F(EnsurePackageCopy, FailureWhileBuildingLeavesTheStagingFolder) {
  // "a" is written as a file, so "a/b" cannot get its parent folder.
  VerifiedFiles clash = kit_files({{"a", "file"}});
  clash.push_back(kit_files({{"b", "below a file"}})[0]);
  clash.back().path = "a/b";
  auto folder = ensure(clash);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().ends_with("(os error 17)") || folder.error().ends_with("(os error 20)")) << folder.error();
  const auto names = test::names_in(data_ / "packages");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("staging-[0-9a-f]{48}"))) << names[0];
  EXPECT_EQ(test::read_file(data_ / "packages" / names[0] / "a"), "file");
  EXPECT_FALSE(fs::exists(expected_folder()));
}

// A kit file that changed after it was verified (a second process, a failing disk) is caught
// while it is copied: the bytes written are the bytes checked, and the copy stops there.
TEST_F(EnsurePackageCopy, KitFileChangedSinceVerificationStopsTheCopy) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"one byte differs", [](const fs::path& p) { test::write_file(p, std::string("a\0c", 3)); },
       "Checksum failed for README. Download the kit again."},
      {"grown", [](const fs::path& p) { test::write_file(p, std::string("a\0b\n", 4)); },
       "Checksum failed for README. Download the kit again."},
      {"gone", [](const fs::path& p) { fs::remove(p); }, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir data;
    VerifiedFiles files = kit_files(kit_files_);
    c.change(kit_ / "README");
    auto folder = ensure_package_copy(data.path(), tool_, "ledger", files);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), c.message);
    const auto names = test::names_in(data / "packages");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("staging-")) << names[0];
    EXPECT_FALSE(fs::exists(data / "packages" / names[0] / "README")) << "nothing unchecked was written";
  }
}

// Packages are prepared outside the install lock: another setup process may rename the
// same package into place while this one is still copying. Its folder is used when it holds the
// same files, and refused as before when it does not.
TEST_F(EnsurePackageCopy, ARivalsFolderRenamedInPlaceMeanwhileIsUsedWhenItHoldsTheSameFiles) {
  std::vector<KitFile> many;
  for (int i = 0; i < 300; ++i) many.push_back({"files/f" + std::to_string(i), "bytes " + std::to_string(i)});
  const VerifiedFiles files = kit_files(many);
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "same files" : "one file differs");
    test::TempDir data;
    // The rival's finished copy waits beside the packages folder.
    const fs::path rival = data / "rival";
    for (const KitFile& file : many) test::write_file(rival / file.path, file.bytes);
    if (!same) test::write_file(rival / "files/f7", "changed");
    fs::create_directories(data / "packages");

    // As soon as this copy's staging folder appears, the rival's folder is renamed into place.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (data / "packages").c_str(), IN_CREATE), 0);
    const fs::path package = data / "packages/ledger-1.4.0-0123456789ab";
    std::thread rival_process([&] {
      alignas(inotify_event) char buffer[4096];
      if (::read(watch, buffer, sizeof buffer) > 0) fs::rename(rival, package);
    });
    auto folder = ensure_package_copy(data.path(), tool_, "ledger", files);
    rival_process.join();
    ::close(watch);

    if (same) {
      ASSERT_TRUE(folder) << folder.error();
      EXPECT_EQ(*folder, package);
    } else {
      ASSERT_FALSE(folder);
      EXPECT_NE(folder.error().find("(os error "), std::string::npos) << "the rename's own failure: " << folder.error();
    }
    EXPECT_EQ(test::read_file(package / "files/f7"), same ? "bytes 7" : "changed") << "the rival's folder is untouched";
    EXPECT_EQ(test::names_in(data / "packages").size(), 2u) << "this copy's staging folder stays";
  }
}

TEST_F(EnsurePackageCopy, PackagesFolderThatIsAFileGivesTheSystemError) {
  test::write_file(data_ / "packages", "in the way");
  auto folder = ensure(files_);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().ends_with(")")) << folder.error();
  EXPECT_NE(folder.error().find("(os error "), std::string::npos) << folder.error();
}

// The demo kit's packages verify and their copies keep the kit's execute bits, so the packaged
// MCP servers can be started from the managed copy.
TEST(DemoKitPackages, VerifyAndCopyWithTheirExecuteBits) {
  const Json collection = test::demo_collection();
  test::TempDir data;
  auto tools = collection_tools(collection);
  ASSERT_TRUE(tools);
  int executables = 0;
  for (const Json& tool : tools->get()) {
    const std::string id = tool["id"];
    auto files = verify_payload(test::demo_kit_dir(), tool);
    ASSERT_TRUE(files) << id << ": " << files.error();
    ASSERT_EQ(files->size(), listed_file_count(tool)) << id;
    auto folder = ensure_package_copy(data.path(), tool, id, *files);
    ASSERT_TRUE(folder) << id << ": " << folder.error();
    const fs::path kit_package = test::demo_kit_dir() / tool["payload"].get<std::string>();
    for (const VerifiedFile& file : *files) {
      EXPECT_EQ(test::read_file(*folder / file.path), test::read_file(kit_package / file.path)) << file.path;
      EXPECT_EQ(executable(*folder / file.path), executable(kit_package / file.path)) << id << " " << file.path;
      executables += file.executable;
    }
    auto again = ensure_package_copy(data.path(), tool, id, *files);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *folder);
  }
  EXPECT_GT(executables, 0) << "the demo kit packages executable MCP servers";
}

}  // namespace
}  // namespace corvane
