// The POSIX file services against real files, folders and links.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <regex>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/os.h"

#include "support/fixtures.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(OwnAttributes, TellKindsWithoutFollowingTheLastLink) {
  test::TempDir dir;
  test::write_file(dir / "plain", "p");
  test::write_file(dir / "tool", "t");
  fs::permissions(dir / "tool", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "plain", dir / "to-plain");
  fs::create_directory_symlink(dir / "folder", dir / "to-folder");
  fs::create_symlink(dir / "gone", dir / "dangling");

  struct Case {
    const char* name;
    os::FileKind kind;
    // Compared for plain files only; the value in the folder and link rows has no effect.
    bool executable;
  };
  for (const Case& c : {Case{"plain", os::FileKind::file, false}, Case{"tool", os::FileKind::file, true},
                        Case{"folder", os::FileKind::directory, true}, Case{"to-plain", os::FileKind::link, true},
                        Case{"to-folder", os::FileKind::link, true}, Case{"dangling", os::FileKind::link, true}}) {
    auto attributes = os::own_attributes(dir / c.name);
    ASSERT_TRUE(attributes) << c.name << ": " << attributes.error();
    EXPECT_EQ(attributes->kind, c.kind) << c.name;
    if (c.kind == os::FileKind::file) {
      EXPECT_EQ(attributes->executable, c.executable) << c.name;
    }
  }
  // Errors are compared as whole text, the system's message followed by its number, so a change to
  // that format breaks this and the similar checks below.
  EXPECT_EQ(os::own_attributes(dir / "none").error(), "No such file or directory (os error 2)");
}

TEST(CanonicalPath, FollowsEveryLink) {
  test::TempDir dir;
  test::write_file(dir / "real/file", "f");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  // The expected path is made canonical too, since the temporary folder may itself be reached
  // through a link.
  EXPECT_EQ(*os::canonical_path(dir / "alias/./file"), fs::canonical(dir / "real/file"));
  // A missing last part is an error; the part that does exist is not returned as a partial answer.
  EXPECT_FALSE(os::canonical_path(dir / "alias/none"));
}

TEST(NewFilesAndFolders, AreNeverMadeOverSomethingThatExists) {
  test::TempDir dir;
  ASSERT_TRUE(os::create_new_directory(dir / "new"));
  EXPECT_EQ(os::create_new_directory(dir / "new").error(), "File exists (os error 17)");
  // Only the last folder is made: a missing parent is an error and is not created along the way.
  EXPECT_FALSE(os::create_new_directory(dir / "missing/new"));

  auto file = os::create_new_file(dir / "lock");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all("one"));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(os::create_new_file(dir / "lock").error(), "File exists (os error 17)");
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_FALSE(os::create_new_file(dir / "dangling")) << "a dangling link is not followed to make its target";
  EXPECT_FALSE(fs::exists(dir / "gone"));
  // The refused second creation must not have emptied the file, as an open that truncates would.
  EXPECT_EQ(test::read_file(dir / "lock"), "one");
}

TEST(RenamePath, NeverReplacesButReplaceFileDoes) {
  test::TempDir dir;
  fs::create_directory(dir / "staging");
  test::write_file(dir / "staging/f", "new");
  fs::create_directory(dir / "package");  // empty: a plain rename() would replace it
  EXPECT_EQ(os::rename_path(dir / "staging", dir / "package").error(), "File exists (os error 17)");
  // A refused rename leaves the source complete under its old name, so the caller can still use it
  // or clean it up.
  EXPECT_TRUE(fs::exists(dir / "staging/f"));
  ASSERT_TRUE(os::rename_path(dir / "staging", dir / "fresh"));
  EXPECT_EQ(test::read_file(dir / "fresh/f"), "new");

  test::write_file(dir / "a", "A");
  test::write_file(dir / "b", "B");
  // The opposite rule to rename_path: an existing target is expected and gives way, and the source
  // name is gone afterwards.
  ASSERT_TRUE(os::replace_file_durably(dir / "a", dir / "b"));
  EXPECT_EQ(test::read_file(dir / "b"), "A");
  EXPECT_FALSE(fs::exists(dir / "a"));
  ASSERT_TRUE(os::remove_file(dir / "b"));
  // Removing a file that is already gone is reported as an error, not taken as success.
  EXPECT_FALSE(os::remove_file(dir / "b"));
}

TEST(PlaceNewFile, PutsAFileInPlaceOnlyWhereNothingIsYet) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;  // what is at the target beforehand
    bool placed;
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const fs::path&) {}, true},
      {"a file", [](const fs::path& to) { test::write_file(to, "held"); }, false},
      {"an empty file", [](const fs::path& to) { test::write_file(to, ""); }, false},
      // rename() would replace an empty folder; a link would be followed by an open.
      {"an empty folder", [](const fs::path& to) { fs::create_directory(to); }, false},
      {"a dangling link", [](const fs::path& to) { fs::create_symlink(to.parent_path() / "gone", to); }, false},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    // Source and target share one folder, so the listings below show every name that is left over
    // or lost.
    const fs::path from = dir / "record.tmp", to = dir / "host-write.lock";
    test::write_file(from, R"({"at":1,"pid":2})");
    c.arrange(to);
    // Taken after arrange, so it includes whatever already holds the target's name.
    const auto before = test::folder_contents(dir.path());

    auto placed = os::place_new_file(from, to);
    EXPECT_EQ(placed.has_value(), c.placed) << c.name;
    if (c.placed) {
      // The temporary name has to be gone as well; a placement that gives the file a second name
      // must also drop the first.
      EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"host-write.lock"}) << c.name;
      EXPECT_EQ(test::read_file(to), R"({"at":1,"pid":2})") << c.name;
    } else {
      EXPECT_EQ(placed.error(), "File exists (os error 17)") << c.name;
      EXPECT_EQ(test::folder_contents(dir.path()), before) << c.name << ": nothing moved";
      EXPECT_FALSE(fs::exists(dir / "gone")) << c.name;
    }
  }
}

// What a tree deletion may meet inside a copy: links to folders and files elsewhere, a link to
// itself, a path far past 260 characters. Whatever is outside survives; the tree goes.
TEST(RemoveTree, NeverLeavesItsTreeAndReachesLongPaths) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& tree, const fs::path& outside)> arrange;
    // The 3 is "abc" in inner/a.txt, which every case has. Links add nothing: following one to the
    // outside folder would also count the four bytes of "kept" and give 7.
    std::uint64_t bytes;  // the plain files' bytes inside the tree
  };
  // Sixty characters keep each single name well below the usual limit of 255, so only the path as
  // a whole gets long.
  const std::string segment(60, 's');
  const std::vector<Case> cases = {
      {"a link to a folder outside",
       [](const fs::path& tree, const fs::path& outside) { fs::create_directory_symlink(outside, tree / "inner/link"); }, 3},
      {"a link to a file outside",
       [](const fs::path& tree, const fs::path& outside) { fs::create_symlink(outside / "keep.txt", tree / "inner/file-link"); }, 3},
      {"a link to the tree itself",
       [](const fs::path& tree, const fs::path&) { fs::create_directory_symlink(tree, tree / "inner/loop"); }, 3},
      {"a dangling link", [](const fs::path& tree, const fs::path&) { fs::create_symlink(tree / "gone", tree / "dangling"); }, 3},
      {"a 300-character path",
       [segment](const fs::path& tree, const fs::path&) {
         // "/inner" adds 6 characters to the tree's path and each segment 61 with its slash. Four
         // segments reach 250 and the loop goes on; the fifth reaches 311 and ends it. The five
         // bytes of deep.txt and the three of a.txt make the 8 expected.
         fs::path deep = tree / "inner";
         while (deep.native().size() < tree.native().size() + 300) deep /= segment;
         test::write_file(deep / "deep.txt", "12345");
       },
       8},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path tree = dir / "ledger-1.0-0123456789ab", outside = dir / "outside";
    test::write_file(outside / "keep.txt", "kept");
    test::write_file(tree / "inner/a.txt", "abc");
    c.arrange(tree, outside);
    auto removed = os::remove_tree(tree);
    ASSERT_TRUE(removed) << c.name << ": " << removed.error();
    EXPECT_EQ(*removed, c.bytes) << c.name;
    // symlink_status looks at the name itself, so even a link left there with no target would
    // count as still existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree))) << c.name;
    EXPECT_EQ(test::read_file(outside / "keep.txt"), "kept") << c.name;
  }
}

TEST(RemoveTree, RefusesALinkAndNamesThePathThatStopsIt) {
  test::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  // Only the path handed in is refused for being a link; links met inside the tree are removed, as
  // the cases above show.
  EXPECT_EQ(os::remove_tree(dir / "alias").error(), "Not a folder");
  EXPECT_TRUE(fs::exists(dir / "real"));

  // A folder whose entries cannot be removed ends the walk with that entry's path.
  if (::geteuid() == 0) GTEST_SKIP() << "root removes entries of a read-only folder";
  test::write_file(dir / "tree/locked/f.txt", "x");
  // Removing a file needs write permission on the folder that holds it, not on the file. Read and
  // execute stay, so the walk can still list the folder and reach f.txt, and the removal is the
  // step that fails.
  fs::permissions(dir / "tree/locked", fs::perms::owner_read | fs::perms::owner_exec);
  auto removed = os::remove_tree(dir / "tree");
  // Given back before the first assertion, because ASSERT returns at once and the temporary folder
  // could not then be cleaned up.
  fs::permissions(dir / "tree/locked", fs::perms::owner_all);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), (dir / "tree/locked/f.txt").string() + ": Permission denied (os error 13)");
}

TEST(ProcessStartTime, IsWhenTheProcessStarted) {
  // Read before the fork, so the child cannot have started earlier than this apart from rounding.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(os::system_time_since_epoch()).count();
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // The child only pauses, so it is still alive while it is asked about. It is killed and reaped
  // before any assertion, so a failing one leaves no process behind.
  const auto started = os::process_start_time(static_cast<std::uint32_t>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(started);
  // The boot time the system counts from is whole seconds, and so is our own clock here.
  EXPECT_GE(*started, now - 2);
  EXPECT_LE(*started, now + 2);

  const auto own = os::process_start_time(os::current_pid());
  ASSERT_TRUE(own);
  EXPECT_LE(*own, now + 1) << "this process started before the test ran";
  EXPECT_EQ(os::process_start_time(test::ended_process_id()), std::nullopt);
  EXPECT_EQ(os::process_start_time(0), std::nullopt);
  // As a signed 32-bit process id this value is -1, which calls such as kill() take to mean many
  // processes. Like 0, it has to give no answer.
  EXPECT_EQ(os::process_start_time(0xFFFFFFFFu), std::nullopt);
}

// The creation mark names one process for its whole life: read twice it is the same, another
// process has another, and a process that is gone has none.
TEST(ProcessCreationMark, IsFixedAndTellsProcessesApart) {
  const auto own = os::process_creation_mark(os::current_pid());
  ASSERT_TRUE(own);
  EXPECT_EQ(os::process_creation_mark(os::current_pid()), own);
  // The mark is 36 characters of hex digits and dashes, a slash and a decimal count.
  EXPECT_TRUE(std::regex_match(*own, std::regex("[0-9a-f-]{36}/[0-9]+"))) << *own;
  // A process's start is counted in clock ticks: a child forked within the same tick as this
  // test process started would share its count, as no two processes with one id ever do.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto other = os::process_creation_mark(static_cast<std::uint32_t>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *own);
  // The first 36 characters agree for processes of one boot, so the two marks differ only in the
  // count after the slash.
  EXPECT_EQ(other->substr(0, 36), own->substr(0, 36)) << "the same boot";
  EXPECT_EQ(os::process_creation_mark(test::ended_process_id()), std::nullopt);
  EXPECT_EQ(os::process_creation_mark(0), std::nullopt);
}

TEST(WriteFile, CreatesAndReplacesWithTheExecuteBitWhenAsked) {
  test::TempDir dir;
  ASSERT_TRUE(os::write_file(dir / "run", "#!/bin/sh\n", true));
  ASSERT_TRUE(os::write_file(dir / "data", "long old text"));
  ASSERT_TRUE(os::write_file(dir / "data", "new"));
  // The shorter text must replace the longer one completely; writing over it without truncating
  // would leave "newg old text".
  EXPECT_EQ(test::read_file(dir / "data"), "new");
  EXPECT_TRUE(os::own_attributes(dir / "run")->executable);
  // Without the third argument the execute bit stays off.
  EXPECT_FALSE(os::own_attributes(dir / "data")->executable);
}

}  // namespace
}  // namespace corvane
