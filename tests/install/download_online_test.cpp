// Downloads of an online kit's packages with the real curl and bsdtar from a local HTTPS server
// that holds a throwaway certificate. The manifest's addresses stay as they are: curl reads
// CURL_HOME/.curlrc, whose connect-to line sends the download host to the local server and whose
// cacert line trusts the test's authority, so curl runs with exactly the program's arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "install/download.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "support/fixtures.h"
#include "support/program.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::TempDir;

const std::string HOST_ADDRESS = "https://downloads.corvane.example/";
const std::string PACKAGE_CHECKSUM_FAILED =
    "Downloaded package checksum failed; nothing was installed. Retry with a fresh original download.";

// Runs a few lines of Python with `arguments` and `input` on standard input; the test fails when
// it does.
void run_python(const std::string& script, std::vector<std::string> arguments, const std::string& input = "") {
  arguments.insert(arguments.begin(), {"-c", script});
  RunRequest request;
  request.program = CORVANE_PYTHON;
  request.arguments = std::move(arguments);
  request.timeout_seconds = 60;
  request.input = input;
  auto ran = run_process(request);
  ASSERT_TRUE(ran) << ran.error();
}

// A ZIP archive at `path` holding `entries` (name, text) under exactly those names.
void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  Json list = Json::array();
  for (const auto& [name, text] : entries) list.push_back({name, text});
  run_python(
      "import json, sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for name, text in json.load(sys.stdin):\n"
      "        z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), text.encode())\n",
      {path.string()}, list.dump());
}

class OnlineDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // An online kit: the manifest without the package folders beside it.
    fs::create_directories(home_ / "kit");
    fs::copy_file(test::demo_kit_dir() / "collection.json", home_ / "kit" / "collection.json");
    manifest_ = Json::parse(test::read_file(home_ / "kit" / "collection.json"));
    context_ = fresh_context();

    // The server's files: the kit builder's archives where the manifest's addresses point.
    fs::create_directories(www_ / "tools" / "0.2.1");
    for (const auto& archive : fs::directory_iterator(fs::path(CORVANE_BINARY_DIR) / "kit-archives")) {
      fs::copy_file(archive.path(), www_ / "tools" / "0.2.1" / archive.path().filename());
    }
    server_ = std::make_unique<test::SetupProcess>(
        CORVANE_PYTHON, std::vector<std::string>{CORVANE_HTTPS_SERVER, server_dir_.path().string(), www_.string()},
        std::map<std::string, std::optional<std::string>>{});
    auto port = server_->read_address(std::chrono::seconds(30));
    ASSERT_TRUE(port) << "the HTTPS server starts: " << server_->stderr_text();

    // The system folder of the Windows layout, holding the real tools.
    fs::create_directories(system_ / "System32");
    fs::create_symlink("/usr/bin/curl", system_ / "System32" / "curl");
    fs::create_symlink("/usr/bin/bsdtar", system_ / "System32" / "bsdtar");
    system_root_ = std::make_unique<EnvGuard>("SystemRoot", system_.string());
    curl_home_ = std::make_unique<EnvGuard>("CURL_HOME", server_dir_.path().string());
  }

  std::unique_ptr<SetupContext> fresh_context() {
    return std::make_unique<SetupContext>(home_ / "kit", home_ / "data", std::nullopt, manifest_);
  }

  Json tool(const std::string& id) const {
    for (const auto& entry : manifest_["tools"]) {
      if (entry["id"] == id) return entry;
    }
    ADD_FAILURE() << "no tool " << id;
    return Json::object();
  }

  // The paths the server was asked for, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::istringstream in(test::read_file(server_dir_ / "requests.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<fs::path> staging_folders() const {
    std::vector<fs::path> found;
    if (!fs::is_directory(downloads_)) return found;
    for (const auto& entry : fs::directory_iterator(downloads_)) {
      if (entry.path().filename().string().starts_with("staging-")) found.push_back(entry.path());
    }
    return found;
  }

  Json events() const { return copy_job_record(*context_)["events"]; }

  // The recipe-box entry downloaded from `url_path` on the download host, with `file`'s own
  // digest as the archive digest.
  Json served_entry(const std::string& url_path, const fs::path& file) {
    Json entry = tool("recipe-box");
    entry["download"] = HOST_ADDRESS + url_path;
    entry["packageSha256"] = sha256_hex(test::read_file(file));
    return entry;
  }

  TempDir home_;
  TempDir server_dir_;
  fs::path www_ = home_ / "www";
  fs::path system_ = home_ / "system";
  fs::path downloads_ = home_ / "data" / "downloads";
  Json manifest_;
  std::unique_ptr<SetupContext> context_;
  std::unique_ptr<test::SetupProcess> server_;
  std::unique_ptr<EnvGuard> system_root_;
  std::unique_ptr<EnvGuard> curl_home_;
};

// The demo kit's archives carry folder entries ("recipe-box/", "recipe-box/plugins/", ...), so
// this also shows that a listing with folder entries passes.
TEST_F(OnlineDownload, DemoKitDownloadsOnceThenUsesTheCache) {
  std::vector<std::string> expected_requests;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    context_ = fresh_context();
    for (const auto& entry : manifest_["tools"]) {
      const std::string id = entry["id"];
      SCOPED_TRACE(id);
      if (run == 0) expected_requests.push_back("/tools/0.2.1/" + id + ".zip");

      auto files = download_package(*context_, entry, id);

      ASSERT_TRUE(files) << files.error();
      ASSERT_EQ(files->size(), entry["files"].size());
      for (std::size_t i = 0; i < files->size(); ++i) {
        const std::string path = entry["files"][i]["path"];
        EXPECT_EQ((*files)[i].path, path);
        EXPECT_EQ(test::read_file(fs::path((*files)[i].source)), test::read_file(test::demo_kit_dir() / id / path));
      }
      const fs::path cache = downloads_ / (id + "-" + entry["packageSha256"].get<std::string>().substr(0, 16));
      EXPECT_EQ(sha256_hex(test::read_file(cache / "package.zip")), entry["packageSha256"]);
      EXPECT_TRUE(fs::is_directory(cache / id));
    }

    EXPECT_EQ(requests(), expected_requests) << "one request per tool, none on the second run";
    EXPECT_TRUE(staging_folders().empty());
    const Json record = events();
    if (run == 0) {
      ASSERT_EQ(record.size(), manifest_["tools"].size());
      for (std::size_t i = 0; i < record.size(); ++i) {
        EXPECT_EQ(record[i]["id"], manifest_["tools"][i]["id"]);
        EXPECT_EQ(record[i]["status"], "working");
        EXPECT_EQ(record[i]["message"], DOWNLOADING_MESSAGE);
      }
    } else {
      EXPECT_TRUE(record.empty()) << "no Downloading event for a cached package";
    }
  }
}

TEST_F(OnlineDownload, ArchiveOfExactlyTheSizeLimitIsAccepted) {
  // The recipe-box package plus an unlisted padding file, sized so the archive is 16777216 bytes.
  const fs::path archive = www_ / "exact.zip";
  run_python(
      "import io, os, sys, zipfile\n"
      "src, out, top, limit = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])\n"
      "def build(pad):\n"
      "    buf = io.BytesIO()\n"
      "    with zipfile.ZipFile(buf, 'w') as z:\n"
      "        for folder, dirs, names in os.walk(src):\n"
      "            for name in names:\n"
      "                full = os.path.join(folder, name)\n"
      "                z.write(full, top + '/' + os.path.relpath(full, src))\n"
      "        z.writestr(zipfile.ZipInfo('padding.bin', (1980, 1, 1, 0, 0, 0)), b'p' * pad)\n"
      "    return buf.getvalue()\n"
      "data = build(0)\n"
      "data = build(limit - len(data))\n"
      "assert len(data) == limit, len(data)\n"
      "open(out, 'wb').write(data)\n",
      {(test::demo_kit_dir() / "recipe-box").string(), archive.string(), "recipe-box",
       std::to_string(MAX_ARCHIVE_BYTES)});
  ASSERT_EQ(fs::file_size(archive), MAX_ARCHIVE_BYTES);
  const Json entry = served_entry("exact.zip", archive);

  auto files = download_package(*context_, entry, "recipe-box");

  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->size(), entry["files"].size());
  EXPECT_TRUE(staging_folders().empty());
}

// A cache whose files no longer verify is set aside unchanged and the package is fetched once
// more: a good archive repairs it; an archive whose own files are wrong ends with the message.
TEST_F(OnlineDownload, DamagedCacheIsSetAsideAndDownloadedOnceAfresh) {
  const Json good = tool("recipe-box");
  const std::string file = good["files"][0]["path"];
  // The digest of the archive is right, the file inside it is not.
  const fs::path bad_source = home_ / "bad-source";
  fs::create_directories(bad_source);
  fs::copy(test::demo_kit_dir() / "recipe-box", bad_source / "recipe-box", fs::copy_options::recursive);
  test::write_file(bad_source / "recipe-box" / file, "changed");
  const fs::path bad_archive = www_ / "bad-content.zip";
  run_python(
      "import os, sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[2], 'w') as z:\n"
      "    for folder, dirs, names in os.walk(sys.argv[1]):\n"
      "        for name in names:\n"
      "            full = os.path.join(folder, name)\n"
      "            z.write(full, os.path.relpath(full, sys.argv[1]))\n",
      {bad_source.string(), bad_archive.string()});
  struct Case {
    const char* name;
    Json entry;
    bool repaired;
  };
  const std::vector<Case> cases = {
      {"a good archive", good, true},
      {"an archive with a changed file", served_entry("bad-content.zip", bad_archive), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "data");
    context_ = fresh_context();
    const std::size_t requested = requests().size();
    const fs::path cache = downloads_ / ("recipe-box-" + c.entry["packageSha256"].get<std::string>().substr(0, 16));
    fs::create_directories(cache);
    fs::copy(test::demo_kit_dir() / "recipe-box", cache / "recipe-box", fs::copy_options::recursive);
    test::write_file(cache / "recipe-box" / file, "damaged");
    const auto damaged = test::folder_contents(cache);

    auto files = download_package(*context_, c.entry, "recipe-box");

    EXPECT_EQ(requests().size(), requested + 1) << "one fresh download";
    std::vector<fs::path> set_aside;
    for (const auto& item : fs::directory_iterator(downloads_))
      if (item.path().filename().string().starts_with("damaged-" + cache.filename().string() + "-"))
        set_aside.push_back(item.path());
    ASSERT_EQ(set_aside.size(), 1u);
    EXPECT_EQ(test::folder_contents(set_aside[0]), damaged) << "set aside, never changed";
    if (c.repaired) {
      ASSERT_TRUE(files) << files.error();
      EXPECT_EQ(files->size(), good["files"].size());
      EXPECT_EQ(test::read_file(cache / "recipe-box" / file), test::read_file(test::demo_kit_dir() / "recipe-box" / file));
    } else {
      ASSERT_FALSE(files);
      EXPECT_EQ(files.error(), "Checksum failed for " + file + ". Download the kit again.");
      EXPECT_FALSE(fs::exists(cache)) << "no cache from a copy that failed";
      EXPECT_EQ(staging_folders().size(), 1u);
    }
  }
}

// Each refusal ends with its message, leaves the staging folder behind and makes no cache.
struct Refusal {
  const char* name;
  std::string url_path;              // below the download host
  std::string message;               // exact, or with `curl_message` the start of curl's own
  bool curl_message = false;
  bool unpacked_nothing = true;      // the staging folder holds at most package.zip
};

class OnlineRefusal : public OnlineDownload, public ::testing::WithParamInterface<Refusal> {
 protected:
  // The archives and files the cases name, below the server's root.
  void make_served_files() {
    const std::string demo = (www_ / "tools" / "0.2.1" / "recipe-box.zip").string();
    make_zip(www_ / "dotdot.zip", {{"recipe-box/", ""}, {"recipe-box/../escaped.txt", "out"}});
    make_zip(www_ / "drive.zip", {{"recipe-box/", ""}, {"C:/escaped.txt", "out"}});
    fs::copy_file(demo, www_ / "wrong-digest.zip");
    // One byte over the limit: with its length announced curl refuses it; without, curl
    // (before 8.4) delivers it whole and the program's own size test refuses it.
    run_python("import sys; open(sys.argv[1], 'wb').write(b'z' * (int(sys.argv[2]) + 1))\n",
               {(www_ / "oversized.zip").string(), std::to_string(MAX_ARCHIVE_BYTES)});
  }
};

TEST_P(OnlineRefusal, EndsWithItsMessageAndLeavesTheStagingFolder) {
  const auto& c = GetParam();
  make_served_files();
  std::string served = c.url_path;
  for (const char* prefix : {"no-length/", "redirect-to-http/"}) {
    if (served.starts_with(prefix)) served = served.substr(std::string(prefix).size());
  }
  Json entry = served_entry(c.url_path, www_ / served);
  if (served == "wrong-digest.zip") entry["packageSha256"] = sha256_hex("another archive");

  auto files = download_package(*context_, entry, "recipe-box");

  ASSERT_FALSE(files);
  if (c.curl_message) {
    EXPECT_TRUE(files.error().starts_with(c.message)) << files.error();
  } else {
    EXPECT_EQ(files.error(), c.message);
  }
  const auto left = staging_folders();
  ASSERT_EQ(left.size(), 1u) << "the staging folder stays";
  if (c.unpacked_nothing) {
    for (const auto& item : fs::directory_iterator(left[0])) {
      EXPECT_EQ(item.path().filename(), "package.zip") << "nothing was unpacked";
    }
  }
  EXPECT_FALSE(fs::exists(home_ / "data" / "escaped.txt"));
  EXPECT_FALSE(fs::exists(downloads_ / "escaped.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads_), {}), 1) << "no cache folder";
  const Json record = events();
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["message"], DOWNLOADING_MESSAGE);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OnlineRefusal,
    ::testing::Values(
        Refusal{"DotDotEntry", "dotdot.zip", "Invalid collection file path"},
        Refusal{"DriveLetterEntry", "drive.zip", "Invalid collection file path"},
        Refusal{"WrongDigest", "wrong-digest.zip", PACKAGE_CHECKSUM_FAILED},
        Refusal{"OversizedRefusedByCurl", "oversized.zip", "curl: (63)", true},
        Refusal{"OversizedRefusedBySizeTest", "no-length/oversized.zip", PACKAGE_CHECKSUM_FAILED},
        Refusal{"RedirectToPlainHttp", "redirect-to-http/tools/0.2.1/recipe-box.zip", "curl: (1)", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
