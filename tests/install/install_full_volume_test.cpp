// The installation job on a data folder whose volume fills up: a small tmpfs mounted for the
// test, filled by a file of the test's own. Every tool that cannot write ends with the system's
// text and the job goes on; once the test frees its filler, the next run installs everything
// without anything of the program's removed by hand.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <tuple>

#include "install/install_job.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::StandInHost;

const std::string NO_SPACE = "No space left on device (os error 28)";
const std::vector<std::string> IDS = {"ledger-lens", "recipe-box"};

// A tmpfs of `size` mounted on `folder` while the object lives.
class SmallVolume {
 public:
  SmallVolume(const fs::path& folder, const char* size) : folder_(folder) {
    fs::create_directories(folder);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Fills the volume with one file until exactly `pages` free pages remain.
  void fill_leaving(std::uint64_t pages) {
    struct statvfs info {};
    ASSERT_EQ(::statvfs(folder_.c_str(), &info), 0);
    ASSERT_GE(info.f_bavail, pages);
    test::write_file(folder_ / "filler", std::string((info.f_bavail - pages) * info.f_bsize, 'f'));
    ASSERT_EQ(::statvfs(folder_.c_str(), &info), 0);
    ASSERT_EQ(info.f_bavail, pages);
  }
  void free_space() { fs::remove(folder_ / "filler"); }

 private:
  fs::path folder_;
  bool mounted_ = false;
  std::string error_;
};

class InstallOnFullVolume : public testing::Test {
 protected:
  Json run(std::vector<std::string> ids) {
    auto claim = BusyClaim::try_claim(context_->busy);
    EXPECT_TRUE(claim);
    run_install_job(context_, std::move(ids), std::move(*claim));
    return copy_job_record(*context_);
  }

  // Each tool's final event as (id, status, message), in order.
  static std::vector<std::tuple<std::string, std::string, std::string>> finals(const Json& record) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const Json& event : record["events"])
      if (event["status"] != "working") out.emplace_back(event["id"], event["status"], event["message"]);
    return out;
  }

  // The transaction records with their text; temporary files left by failed writes not counted.
  std::map<std::string, std::string> saved_records() const {
    std::map<std::string, std::string> records;
    for (const auto& [name, text] : test::folder_contents(data_ / "transactions"))
      if (!name.ends_with(".tmp")) records[name] = text;
    return records;
  }

  StandInHost host_;
  test::TempDir home_;
  fs::path data_ = home_ / "data";
  std::shared_ptr<SetupContext> context_;
};

TEST_F(InstallOnFullVolume, EachToolEndsWithTheSystemsTextAndTheNextRunInstalls) {
  struct Case {
    const char* step;          // the write that finds the volume full
    bool packages_made_first;  // an earlier run made the package copies (its host refused)
    std::uint64_t free_pages;  // left when the run starts
  };
  const Case cases[] = {
      {"package copy", false, 0},
      // The copies exist and are only read; the lock's record is the first thing written.
      {"lock record", true, 0},
      // One page holds the lock's record; the transaction record finds no room.
      {"transaction record", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    SmallVolume volume(data_, "16m");
    if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << volume.error() << ")";
    host_.set_state(Json::object());
    context_ = test::make_context(StandInHost::program(), data_);

    if (c.packages_made_first) {
      host_.set_fault("marketplace add", {{"exitCode", 1}, {"stderr", "Error: refused"}});
      run(IDS);
      host_.set_fault("marketplace add", Json::object());
      // A copy and its mark per tool, and the directory tool's.
      ASSERT_EQ(test::names_in(data_ / "packages").size(), 2 * (IDS.size() + 1));
    }
    const auto records_before = saved_records();
    volume.fill_leaving(c.free_pages);

    const auto full = finals(run(IDS));
    // With no page free the receipt finds no room either; with one, the released lock left it one.
    const bool receipt_fails = c.free_pages == 0;
    // The kit's uninstall path follows the host under the job's own lock: no tool of the kit is
    // in the host, so it has nothing to write and adds no event.
    ASSERT_EQ(full.size(), receipt_fails ? 4u : 3u) << "every tool ends";
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(std::get<1>(full[i]), "failed") << std::get<0>(full[i]);
      EXPECT_EQ(std::get<2>(full[i]), NO_SPACE) << std::get<0>(full[i]);
    }
    if (receipt_fails) {
      EXPECT_EQ(full[3], std::make_tuple(std::string("setup"), std::string("failed"),
                                         "Could not save the receipt: " + NO_SPACE));
    }
    EXPECT_FALSE(fs::exists(data_ / "host-write.lock")) << "no lock stays behind";
    for (const std::string& name : test::names_in(data_))
      EXPECT_FALSE(name.starts_with("host-write-")) << name << ": the lock's record file was removed";
    EXPECT_EQ(saved_records(), records_before) << "no transaction record was written or changed";
    EXPECT_TRUE(host_.state()["installed"].empty()) << "the host was not touched";

    volume.free_space();
    const auto freed = finals(run(IDS));
    ASSERT_EQ(freed.size(), 3u);
    for (const auto& [id, status, message] : freed) {
      EXPECT_EQ(status, "complete") << id;
      EXPECT_EQ(message, "Installed. Open a fresh local chat to use it.") << id;
    }
    EXPECT_FALSE(fs::exists(data_ / "host-write.lock"));
  }
}

}  // namespace
}  // namespace corvane
