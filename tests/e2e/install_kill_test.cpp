// The program killed (SIGKILL) at random moments of a full installation, many times over one data
// folder and one host: whatever moment it dies, nothing it wrote is partial or corrupt, a lock it
// leaves names the dead process, and recovery followed by a new install finishes the work.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <thread>

#include "platform/sha256.h"
#include "support/fixtures.h"
#include "support/program.h"
#include "support/stand_in_host.h"
#include "util/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::StandInHost;

class InstallKilled : public testing::Test {
 protected:
  void SetUp() override {
    // The stand-in host answers in milliseconds, so a kill can land anywhere in the job.
    fs::create_directories(bin_.path());
    fs::create_symlink(StandInHost::program(), bin_ / "codex");
    manifest_ = Json::parse(test::read_file(test::demo_kit_dir() / "collection.json"));
    for (const Json& tool : manifest_["tools"]) ids_.push_back(tool["id"]);
  }

  test::ServedProgram start() {
    return test::start_served(test::demo_kit_dir(), {{"CORVANE_SETUP_HOME", data_.path().string()},
                                                     {"LOCALAPPDATA", std::nullopt},
                                                     {"PATH", bin_.path().string() + ":/usr/bin:/bin"}});
  }

  static test::RawResponse post(const test::ServedProgram& served, const std::string& route, const Json& body) {
    return test::http_exchange(served.address.port, test::page_request(served.address, "POST", route, body.dump()));
  }
  static Json state(const test::ServedProgram& served) {
    return Json::parse(test::http_exchange(served.address.port, test::page_request(served.address, "GET", "state")).body,
                       nullptr, false);
  }

  // Every managed package folder holds exactly the bytes the manifest lists for its tool.
  void expect_packages_intact() {
    if (!fs::exists(data_ / "packages")) return;
    for (const auto& folder : fs::directory_iterator(data_ / "packages")) {
      const std::string name = folder.path().filename().string();
      if (name.rfind("staging-", 0) == 0) continue;  // left behind by a kill; never used
      const Json* tool = nullptr;
      for (const Json& candidate : manifest_["tools"])
        if (name.rfind(candidate["id"].get<std::string>() + "-" + candidate["version"].get<std::string>() + "-", 0) == 0)
          tool = &candidate;
      ASSERT_TRUE(tool) << name;
      for (const Json& file : (*tool)["files"])
        EXPECT_EQ(sha256_hex(test::read_file(folder.path() / file["path"].get<std::string>())), file["sha256"])
            << folder.path() / file["path"].get<std::string>();
    }
  }

  void expect_records_complete() {
    if (fs::exists(data_ / "transactions"))
      for (const auto& entry : fs::directory_iterator(data_ / "transactions")) {
        if (entry.path().extension() == ".tmp") continue;  // a temporary the kill left; never read
        const Json record = Json::parse(test::read_file(entry.path()), nullptr, false);
        EXPECT_TRUE(record.is_object() && record["state"].is_string()) << entry.path();
      }
    if (fs::exists(data_ / "receipt.json")) {
      const Json receipt = Json::parse(test::read_file(data_ / "receipt.json"), nullptr, false);
      EXPECT_TRUE(receipt.is_object() && receipt["outcomes"].is_array()) << "receipt.json is whole";
    }
  }

  StandInHost host_;
  test::TempDir data_;
  test::TempDir bin_;
  Json manifest_;
  std::vector<std::string> ids_;
};

TEST_F(InstallKilled, AtRandomMomentsLeavesNothingPartialAndRecoveryFinishesTheWork) {
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> delay_ms(0, 400);
  int locks_left = 0;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto served = start();
    ASSERT_TRUE(served.process);
    const int pid = served.process->pid();
    ASSERT_EQ(post(served, "install", {{"ids", ids_}}).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ::kill(pid, SIGKILL);
    served.process->wait_exit(std::chrono::seconds(10));

    expect_packages_intact();
    expect_records_complete();
    if (fs::exists(data_ / "host-write.lock")) {
      ++locks_left;
      const std::string text = test::read_file(data_ / "host-write.lock");
      if (text.empty()) {
        // Killed between creating the lock and writing its record: only removing it by hand clears it.
        fs::remove(data_ / "host-write.lock");
      } else {
        const Json lock = Json::parse(text);
        EXPECT_EQ(lock["pid"], pid) << "the lock names the process that died";
        auto next = start();
        ASSERT_TRUE(next.process);
        const auto recovered = post(next, "recover", Json::object());
        EXPECT_EQ(recovered.status, 200) << recovered.body;
        EXPECT_FALSE(fs::exists(data_ / "host-write.lock"));
      }
    }
  }

  // A last run finishes everything.
  auto served = start();
  ASSERT_TRUE(served.process);
  ASSERT_EQ(post(served, "install", {{"ids", ids_}}).status, 200);
  Json s;
  for (int i = 0; i < 600; ++i) {
    s = state(served);
    if (s["busy"] == false && s["job"]["complete"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const Json& event : s["job"]["events"]) {
    if (event["status"] != "working") {
      EXPECT_EQ(event["status"], "complete") << event.dump();
    }
  }
  for (const Json& tool : s["tools"]) EXPECT_EQ(tool["state"], "installed") << tool["id"];
  expect_packages_intact();
  expect_records_complete();
  std::cout << "kills that left a lock behind: " << locks_left << " of 25\n";
}

}  // namespace
}  // namespace corvane
