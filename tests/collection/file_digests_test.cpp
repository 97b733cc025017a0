// The one digest check of a set of files, against real files, folders and links.
#include "collection/file_digests.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/sha256.h"
#include "support/fixtures.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The test runs arrange first, which shapes the disk and returns the JSON list, then checks that
// list against root. A row therefore holds both the state of the disk and what the list claims
// about it.
struct DigestCase {
  const char* name;
  // Copied into DigestCheck::plain_files. The same disk state can give another fault under it: a
  // folder at a.txt is unreadable without it and not_plain with it, and a removed root turns from
  // unreadable into unavailable.
  bool plain_files;
  // Makes the root's contents and gives the tool's "files".
  std::function<Json(const fs::path& root, const fs::path& outside)> arrange;
  std::optional<DigestFault> fault;  // none: every file has its digest
  std::string path;                  // the listed path the fault names
  bool names_file = true;            // the fault gives root / path
};

// Hashes the bytes it is given and never looks at the disk, so a row can list a file that is
// absent or holds something else.
Json digest_entry(const std::string& path, const std::string& bytes) {
  return {{"path", path}, {"sha256", sha256_hex(bytes)}};
}

// File and entry agree when this returns; a row that needs a difference writes the file again
// afterwards.
Json written_entry(const fs::path& root, const std::string& path, const std::string& bytes) {
  test::write_file(root / path, bytes);
  return digest_entry(path, bytes);
}

const std::vector<DigestCase>& digest_cases() {
  static const std::vector<DigestCase> cases = {
      {"every file has its digest", false,
       [](const fs::path& root, const fs::path&) {
         return Json::array({written_entry(root, "a.txt", "a"), written_entry(root, "dir/b.txt", "b")});
       },
       std::nullopt, ""},
      {"a file gone from a folder that is there is missing", false,
       [](const fs::path& root, const fs::path&) {
         // Nothing makes dir here, only root exists, so the fault is missing even when the file's
         // own parent folder is absent as well.
         return Json::array({written_entry(root, "a.txt", "a"), digest_entry("dir/gone.txt", "x")});
       },
       DigestFault::missing, "dir/gone.txt"},
      {"a file whose bytes changed differs", false,
       [](const fs::path& root, const fs::path&) {
         Json files = Json::array({written_entry(root, "a.txt", "a"), written_entry(root, "b.txt", "b")});
         // The entry was hashed from "b" before this write, so list and disk now disagree. a.txt
         // still matches, which makes the check go past a good entry to find the fault.
         test::write_file(root / "b.txt", "changed");
         return files;
       },
       DigestFault::differs, "b.txt"},
      {"a folder where a file belongs cannot be read", false,
       [](const fs::path& root, const fs::path&) {
         fs::create_directories(root / "a.txt");
         return Json::array({digest_entry("a.txt", "a")});
       },
       DigestFault::unreadable, "a.txt"},
      {"a root that is gone makes its files unreadable, not missing", false,
       [](const fs::path& root, const fs::path&) {
         // The test has just made root, so it has to be removed again. With root gone the check
         // can't tell that a single file is missing, unlike the row with dir/gone.txt.
         fs::remove_all(root);
         return Json::array({digest_entry("a.txt", "a")});
       },
       DigestFault::unreadable, "a.txt"},
      {"the first fault in the list's order is the one given", false,
       [](const fs::path& root, const fs::path&) {
         Json files = Json::array({written_entry(root, "a.txt", "a"), written_entry(root, "b.txt", "b"),
                                   digest_entry("gone.txt", "x")});
         // Leaves two faults in the list, a.txt at index 0 that differs and gone.txt at index 2
         // that is missing. Only the earlier one comes back.
         test::write_file(root / "a.txt", "changed");
         return files;
       },
       DigestFault::differs, "a.txt"},
      {"a path that leaves the root is the list's fault", false,
       [](const fs::path&, const fs::path&) { return Json::array({digest_entry("../a.txt", "a")}); },
       DigestFault::listing, "../a.txt", false},
      {"a missing digest is reported after the file itself", false,
       [](const fs::path&, const fs::path&) { return Json::array({Json{{"path", "gone.txt"}}}); },
       DigestFault::missing, "gone.txt"},
      {"a missing digest of a file that is there is the list's fault", false,
       [](const fs::path& root, const fs::path&) {
         // The entry has the same shape as in the row above, a path without sha256. Here the file
         // exists, so the fault moves from missing to listing.
         test::write_file(root / "a.txt", "a");
         return Json::array({Json{{"path", "a.txt"}}});
       },
       DigestFault::listing, "a.txt"},
      {"plain files: a folder is not a plain file", true,
       [](const fs::path& root, const fs::path&) {
         fs::create_directories(root / "a.txt");
         return Json::array({digest_entry("a.txt", "a")});
       },
       DigestFault::not_plain, "a.txt"},
      {"plain files: a link to a file is not a plain file", true,
       [](const fs::path& root, const fs::path& outside) {
         test::write_file(outside / "a.txt", "a");
         fs::create_directories(root);
         // The link's target holds exactly the listed bytes, so a check that followed the link
         // would find a matching digest. Only the link itself makes this fail.
         fs::create_symlink(outside / "a.txt", root / "a.txt");
         return Json::array({digest_entry("a.txt", "a")});
       },
       DigestFault::not_plain, "a.txt"},
      {"plain files: a file reached through a linked folder lies outside", true,
       [](const fs::path& root, const fs::path& outside) {
         test::write_file(outside / "a.txt", "a");
         fs::create_directories(root);
         // linked/a.txt ends in an ordinary file with the right bytes; what fails is that its
         // folder leads out of root.
         fs::create_directory_symlink(outside, root / "linked");
         return Json::array({digest_entry("linked/a.txt", "a")});
       },
       DigestFault::outside_root, "linked/a.txt"},
      {"plain files: a file gone from a folder that is there is missing", true,
       [](const fs::path& root, const fs::path&) {
         fs::create_directories(root);
         return Json::array({digest_entry("gone.txt", "x")});
       },
       DigestFault::missing, "gone.txt"},
      {"plain files: under a root that is gone nothing can be looked at", true,
       [](const fs::path& root, const fs::path&) {
         fs::remove_all(root);
         return Json::array({digest_entry("a.txt", "a")});
       },
       DigestFault::unavailable, "a.txt"},
  };
  return cases;
}

TEST(FileDigests, SaysWhichFileIsMissingDiffersOrUnreadable) {
  for (const DigestCase& c : digest_cases()) {
    // Each row gets new folders, so no row sees another's files. root is a subfolder of home so
    // that a row can delete it whole, and outside is a separate folder for links to point at.
    test::TempDir home, outside;
    const fs::path root = home / "root";
    fs::create_directories(root);
    // arrange has to run before check_file_digests, since it also writes the files that the check
    // reads.
    const Json tool = {{"files", c.arrange(root, outside.path())}};
    DigestCheck check;
    check.plain_files = c.plain_files;
    const auto mismatch = check_file_digests(root, manifest_digests(tool), check);
    if (!c.fault) {
      EXPECT_FALSE(mismatch) << c.name << ": " << mismatch->error;
      // The lines below dereference c.fault, which is empty in a row that expects no mismatch.
      continue;
    }
    ASSERT_TRUE(mismatch) << c.name;
    EXPECT_EQ(mismatch->fault, *c.fault) << c.name << ": " << mismatch->error;
    EXPECT_EQ(mismatch->path, c.path) << c.name;
    if (c.names_file) {
      EXPECT_EQ(mismatch->file, root / c.path) << c.name;
    }
    // These three faults come with an empty error text. The others in the table, missing,
    // unreadable, listing and unavailable, must carry one.
    const bool has_error = *c.fault != DigestFault::differs && *c.fault != DigestFault::not_plain &&
                           *c.fault != DigestFault::outside_root;
    EXPECT_EQ(!mismatch->error.empty(), has_error) << c.name << ": " << mismatch->error;
  }
}

// With the prefix plugins/ledger/ the entry plugins/ledger/a.txt is looked for at root / a.txt.
// The second entry lies outside the prefix and has no file, so it would come back as missing if it
// were checked.
TEST(FileDigests, ChecksOnlyTheFilesUnderAPrefixAtTheirPlaceBelowTheRoot) {
  test::TempDir home;
  const fs::path root = home.path();
  const Json tool = {{"files", Json::array({digest_entry("plugins/ledger/a.txt", "a"),
                                            digest_entry("other/never-there.txt", "x")})}};
  test::write_file(root / "a.txt", "a");
  std::vector<std::string> matched;
  DigestCheck check;
  // Called for a file whose digest matched, with the path already cut to its part below the
  // prefix.
  check.matched = [&](MatchedFile&& file) {
    matched.push_back(file.path);
    EXPECT_EQ(file.file, root / "a.txt");
    EXPECT_EQ(file.sha256, sha256_hex("a"));
  };
  EXPECT_FALSE(check_file_digests(root, manifest_digests(tool, "plugins/ledger/"), check));
  EXPECT_EQ(matched, std::vector<std::string>{"a.txt"});

  // Runs again without a DigestCheck, and the fault's path is the shortened a.txt too, not the
  // path as listed.
  test::write_file(root / "a.txt", "changed");
  const auto changed = check_file_digests(root, manifest_digests(tool, "plugins/ledger/"));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->fault, DigestFault::differs);
  EXPECT_EQ(changed->path, "a.txt");
}

// Two ways for the list itself to be at fault: the tool has no files member, or an entry has no
// path. Both must come back as a mismatch with a message.
TEST(FileDigests, AToolWithoutAListIsTheListsFault) {
  test::TempDir home;
  const fs::path root = home.path();
  const auto mismatch = check_file_digests(root, manifest_digests(Json{{"id", "ledger"}}));
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->fault, DigestFault::listing);
  EXPECT_EQ(mismatch->error, "Missing file checksums");
  const auto no_path = check_file_digests(root, manifest_digests(Json{{"files", Json::array({Json{{"sha256", "0"}}})}}));
  ASSERT_TRUE(no_path);
  EXPECT_EQ(no_path->fault, DigestFault::listing);
  EXPECT_EQ(no_path->error, "Missing path");
}

}  // namespace
}  // namespace corvane
