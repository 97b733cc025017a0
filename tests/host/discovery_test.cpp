/*
 * Builds throwaway folders with fake host programs and checks which one the search picks: a
 * search-path entry before the desktop app's folders, and among those the program file written
 * last. Both places are handed over as arguments, and each may be absent. The tests never start
 * the fakes, so a script of one line is enough.
 */
#include "host/discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/os.h"
#include "support/fixtures.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void make_host(const fs::path& path) {
  test::write_file(path, "#!/bin/sh\n");
}

std::string joined(const std::vector<fs::path>& folders) {
  std::string value;
  for (const auto& folder : folders) {
    if (!value.empty()) value += os::PATH_LIST_SEPARATOR;
    value += folder.string();
  }
  return value;
}

TEST(FindHostProgram, SearchPathComesFirstAndSkipsFolders) {
  TempDir root;
  fs::create_directories(root / "first" / HOST_PROGRAM_NAME);  // a folder of that name
  make_host(root / "second" / HOST_PROGRAM_NAME);
  make_host(root / "third" / HOST_PROGRAM_NAME);
  make_host(root / "local/OpenAI/Codex/bin/1.0" / HOST_PROGRAM_NAME);
  // The missing entry and the one holding only a folder of that name come first, so "second" is
  // the answer only if both are passed over.
  const auto path = joined({root / "missing", root / "first", root / "second", root / "third"});
  EXPECT_EQ(find_host_program_in(path, root / "local"), root / "second" / HOST_PROGRAM_NAME);
}

TEST(FindHostProgram, QuotedEntryKeepsItsSeparator) {
  TempDir root;
  // Without the quotes this name would split at the separator into two entries, neither of them
  // the folder made here.
  const std::string odd = std::string("odd") + os::PATH_LIST_SEPARATOR + "name";
  make_host(root / odd / HOST_PROGRAM_NAME);
  const std::string path = "\"" + (root / odd).string() + "\"";
  EXPECT_EQ(find_host_program_in(path, std::nullopt), root / odd / HOST_PROGRAM_NAME);
}

TEST(FindHostProgram, DesktopFoldersChooseTheNewestWrite) {
  TempDir root;
  const auto base = root / "OpenAI/Codex/bin";
  make_host(base / "b-old" / HOST_PROGRAM_NAME);
  make_host(base / "a-new" / HOST_PROGRAM_NAME);
  make_host(base / "c-middle" / HOST_PROGRAM_NAME);
  fs::create_directories(base / "empty-version");
  test::write_file(base / "plain-file", "x");
  const auto now = fs::file_time_type::clock::now();
  // The newest write goes to the name that sorts first, so choosing the highest name would give
  // c-middle and fail.
  fs::last_write_time(base / "b-old" / HOST_PROGRAM_NAME, now - std::chrono::hours(48));
  fs::last_write_time(base / "c-middle" / HOST_PROGRAM_NAME, now - std::chrono::hours(24));
  fs::last_write_time(base / "a-new" / HOST_PROGRAM_NAME, now - std::chrono::hours(1));
  // An empty search path and an absent one both fall through to the desktop folders.
  EXPECT_EQ(find_host_program_in(std::string(), root.path()), base / "a-new" / HOST_PROGRAM_NAME);
  EXPECT_EQ(find_host_program_in(std::nullopt, root.path()), base / "a-new" / HOST_PROGRAM_NAME);
}

TEST(FindHostProgram, NothingFound) {
  TempDir root;
  fs::create_directories(root / "OpenAI/Codex/bin");
  EXPECT_EQ(find_host_program_in(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(find_host_program_in((root / "nothing").string(), root.path()), std::nullopt) << "empty base folder";
  EXPECT_EQ(find_host_program_in(std::nullopt, root / "no-such-folder"), std::nullopt);
}

}  // namespace
}  // namespace corvane
