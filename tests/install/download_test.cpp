// The download's pure rules, and the paths that need no server: a cache that is already there,
// and a machine without the download tools. The downloads themselves run against a local HTTPS
// server in download_online_test.cpp.
#include "install/download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "collection/payload.h"
#include "core/context.h"
#include "platform/sha256.h"
#include "support/fixtures.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::TempDir;

struct ListingCase {
  const char* name;
  std::string listing;
  bool accepted;
};

class ArchiveListing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ArchiveListing, AcceptsOnlyRelativeEntryNames) {
  const auto& c = GetParam();
  auto result = check_archive_listing(c.listing);
  if (c.accepted) {
    EXPECT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Invalid collection file path");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveListing,
    ::testing::Values(
        ListingCase{"FilesAndFolderEntries", "pkg/\npkg/bin/\npkg/bin/server\npkg/mcp.json\n", true},
        ListingCase{"CarriageReturnLineEnds", "pkg/\r\npkg/a.txt\r\n", true},
        ListingCase{"NoFinalLineFeed", "pkg/\npkg/a.txt", true},
        ListingCase{"EmptyListing", "", true},
        ListingCase{"EveryTrailingSlashRemoved", "pkg//\n", true},
        ListingCase{"DotDotSegment", "pkg/\npkg/../evil.txt\n", false},
        ListingCase{"LeadingDotDot", "../evil.txt\n", false},
        ListingCase{"DriveLetter", "C:/Windows/evil.txt\n", false},
        ListingCase{"AbsolutePath", "/etc/evil\n", false},
        ListingCase{"Backslash", "pkg\\evil.txt\n", false},
        ListingCase{"DotSegment", "./pkg/a.txt\n", false},
        ListingCase{"DoubledSlashInside", "pkg//a.txt\n", false},
        ListingCase{"EmptyLineInside", "pkg/\n\npkg/a.txt\n", false},
        ListingCase{"OnlySlash", "/\n", false},
        ListingCase{"BadEntryAfterGoodOnes", "pkg/\npkg/a\npkg/b\nD:evil\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CurlArguments, AreTheSeventeenInTheirOrder) {
  const fs::path archive = "/data/downloads/staging-x/package.zip";
  const std::string address = "https://downloads.corvane.example/tools/0.2.1/a b.zip";
  EXPECT_EQ(curl_arguments(archive, address),
            (std::vector<std::string>{"--fail", "--location", "--silent", "--show-error", "--proto",
                                      "=https", "--proto-redir", "=https", "--connect-timeout",
                                      "15", "--max-time", "120", "--max-filesize", "16777216",
                                      "--output", archive.string(), address}));
}

// A data folder and the demo kit's manifest entries, with the download tools' folder under the
// test's control (SystemRoot). Nothing here may reach the network: the cache is prepared by
// hand, or the tools are missing.
class DownloadWithoutServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manifest = read_manifest();
    ASSERT_TRUE(manifest.is_object());
    context_ = std::make_unique<SetupContext>(home_ / "kit", home_ / "data", std::nullopt, manifest);
  }

  static Json read_manifest() {
    return Json::parse(test::read_file(test::demo_kit_dir() / "collection.json"), nullptr, false);
  }

  Json tool(const std::string& id) const {
    for (const auto& entry : context_->collection["tools"]) {
      if (entry["id"] == id) return entry;
    }
    ADD_FAILURE() << "no tool " << id;
    return Json::object();
  }

  fs::path cache_folder(const Json& entry) const {
    return home_ / "data" / "downloads" /
           (entry["id"].get<std::string>() + "-" +
            entry["packageSha256"].get<std::string>().substr(0, 16));
  }

  // The kit's package folder copied where a finished download of `entry` keeps it.
  void fill_cache(const Json& entry, const std::string& folder_name) {
    fs::create_directories(cache_folder(entry));
    fs::copy(test::demo_kit_dir() / entry["id"].get<std::string>(), cache_folder(entry) / folder_name,
             fs::copy_options::recursive);
  }

  std::size_t event_count() const { return copy_job_record(*context_)["events"].size(); }

  TempDir home_;
  std::unique_ptr<SetupContext> context_;
};

TEST_F(DownloadWithoutServer, ExistingCacheIsVerifiedAndUsedWithoutTheTools) {
  // The archive holds the package under the payload's last segment, whatever folders the
  // manifest puts in front of it.
  for (const std::string payload : {"recipe-box", "packages/recipe-box"}) {
    SCOPED_TRACE(payload);
    TempDir no_tools;
    EnvGuard system_root("SystemRoot", no_tools.path().string());
    Json entry = tool("recipe-box");
    entry["payload"] = payload;
    fs::remove_all(home_ / "data");
    fill_cache(entry, "recipe-box");

    auto files = download_package(*context_, entry, "recipe-box");

    ASSERT_TRUE(files) << files.error();
    ASSERT_EQ(files->size(), entry["files"].size());
    for (std::size_t i = 0; i < files->size(); ++i) {
      EXPECT_EQ((*files)[i].path, entry["files"][i]["path"]);
      EXPECT_EQ(sha256_hex(test::read_file(fs::path((*files)[i].source))), entry["files"][i]["sha256"]);
    }
    EXPECT_EQ(event_count(), 0u) << "no download event for a cached package";
    EXPECT_EQ(std::distance(fs::directory_iterator(home_ / "data" / "downloads"), {}), 1)
        << "no staging folder beside the cache";
  }
}

TEST_F(DownloadWithoutServer, ModifiedCacheIsSetAsideUnchangedBeforeAFreshDownload) {
  // No tools here, so the fresh download stops before anything is fetched.
  TempDir no_tools;
  EnvGuard system_root("SystemRoot", no_tools.path().string());
  const Json entry = tool("recipe-box");
  fill_cache(entry, "recipe-box");
  const std::string file = entry["files"][0]["path"].get<std::string>();
  test::write_file(cache_folder(entry) / "recipe-box" / file, "changed");
  const auto cached = test::folder_contents(cache_folder(entry));

  auto files = download_package(*context_, entry, "recipe-box");

  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), MISSING_DOWNLOAD_TOOLS_MESSAGE);
  const auto names = test::names_in(home_ / "data" / "downloads");
  ASSERT_EQ(names.size(), 1u) << "the cache's place is free for the fresh download";
  EXPECT_TRUE(std::regex_match(names[0], std::regex("damaged-" + cache_folder(entry).filename().string() +
                                                    "-[0-9a-f]{48}")))
      << names[0];
  EXPECT_EQ(test::folder_contents(home_ / "data" / "downloads" / names[0]), cached) << "moved, not changed";
  EXPECT_EQ(event_count(), 0u);
}

TEST_F(DownloadWithoutServer, MissingToolsRefuseBeforeAnyFolderIsMade) {
  // An empty system folder, then one with curl alone: both tools must be there.
  TempDir system;
  EnvGuard system_root("SystemRoot", system.path().string());
  for (bool with_curl : {false, true}) {
    SCOPED_TRACE(with_curl ? "curl only" : "empty");
    if (with_curl) {
      fs::create_directories(system / "System32");
      fs::create_symlink("/usr/bin/curl", system / "System32" / "curl");
    }

    auto files = download_package(*context_, tool("ledger-lens"), "ledger-lens");

    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), MISSING_DOWNLOAD_TOOLS_MESSAGE);
    EXPECT_FALSE(fs::exists(home_ / "data" / "downloads")) << "no staging folder";
    EXPECT_EQ(event_count(), 0u);
  }
}

TEST_F(DownloadWithoutServer, MissingMembersNameTheirKey) {
  Json no_digest = tool("ledger-lens");
  no_digest.erase("packageSha256");
  auto files = download_package(*context_, no_digest, "ledger-lens");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "Missing packageSha256");
  EXPECT_FALSE(fs::exists(home_ / "data" / "downloads"));

  // The address is read only once the download starts: the staging folder and the event are
  // there by then.
  Json no_address = tool("ledger-lens");
  no_address["download"] = 7;
  EnvGuard system_root("SystemRoot", std::nullopt);
  files = download_package(*context_, no_address, "ledger-lens");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "Missing download");
  EXPECT_EQ(event_count(), 1u);
  ASSERT_TRUE(fs::is_directory(home_ / "data" / "downloads"));
  for (const auto& left : fs::directory_iterator(home_ / "data" / "downloads")) {
    EXPECT_TRUE(left.path().filename().string().starts_with("staging-"));
    EXPECT_TRUE(fs::is_empty(left.path()));
  }
}

}  // namespace
}  // namespace corvane
