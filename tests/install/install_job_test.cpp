// The installation job run in-process against the stand-in host, for what the real host will not
// do on cue: changing between two lists, odd versions, and records that cannot be written.
#include "install/install_job.h"

#include <gtest/gtest.h>

#include "collection/package_copy.h"
#include "host/plugin_commands.h"
#include "install/transaction.h"
#include "core/clock.h"
#include "platform/files.h"
#include "platform/os.h"
#include "status/install_lock.h"
#include "support/fixtures.h"
#include "support/stand_in_host.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Tells a test's other thread when the job has said it waits for another setup's lock.
class WaitingSeen {
 public:
  explicit WaitingSeen(SetupContext& context) {
    context.job.observe_events([this](const Json& event) {
      if (event["reason"] != "waiting") return;
      std::lock_guard hold(mutex_);
      waiting_ = true;
      said_.notify_all();
    });
  }
  // Returns once the job has said so.
  void wait() {
    std::unique_lock hold(mutex_);
    said_.wait(hold, [&] { return waiting_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable said_;
  bool waiting_ = false;
};
using test::StandInHost;
using Finals = std::vector<std::pair<std::string, std::string>>;

const std::string LEDGER = "ledger-lens@corvane-ledger-lens";

class InstallJobInProcess : public testing::Test {
 protected:
  void SetUp() override { context_ = test::make_context(StandInHost::program(), data_.path()); }

  Json run(std::vector<std::string> ids) {
    auto claim = BusyClaim::try_claim(context_->busy);
    EXPECT_TRUE(claim);
    run_install_job(context_, std::move(ids), std::move(*claim));
    EXPECT_FALSE(context_->busy.load()) << "the job releases busy last";
    return copy_job_record(*context_);
  }

  static Finals finals(const Json& record) {
    Finals out;
    for (const Json& event : record["events"])
      if (event["status"] != "working") out.emplace_back(event["id"], event["message"]);
    return out;
  }

  StandInHost host_;
  test::TempDir data_;
  std::shared_ptr<SetupContext> context_;
};

TEST_F(InstallJobInProcess, InstalledByAnotherWriterWhileThisOneWaitedEndsComplete) {
  // Another setup holds the lock and installs the tool meanwhile: this job's one list comes after
  // it has the lock, so it sees the end it wanted, reached by someone else.
  LockOutcome other = try_take_install_lock(data_.path());
  ASSERT_EQ(other.state, LockState::taken);
  WaitingSeen waiting(*context_);
  std::thread other_setup([&] {
    waiting.wait();
    host_.preinstall(test::demo_kit_dir() / "ledger-lens", LEDGER);
    other.lock->release();
  });
  const Json record = run({"ledger-lens"});
  other_setup.join();
  EXPECT_EQ(host_.commands().size(), 4u) << "one list, the directory tool's two commands, one list";
  const Finals results = finals(record);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (std::pair<std::string, std::string>{
                            "ledger-lens", "Already installed; existing source and enabled choice preserved."}));
  for (const Json& event : record["events"]) {
    EXPECT_NE(event["status"], "failed") << event.dump();
    if (event["id"] == "ledger-lens" && event["status"] == "complete") {
      EXPECT_EQ(event["reason"], "already-installed");
    }
  }
  EXPECT_FALSE(fs::exists(data_ / "host-write.lock"));
  for (const auto& entry : fs::directory_iterator(data_ / "transactions"))
    EXPECT_EQ(entry.path().filename().string().rfind("corvane-tools-", 0), 0u) << "no attempt for ledger-lens";
}

TEST_F(InstallJobInProcess, WorkListKeepsTheDirectoryToolWhereItWasNamed) {
  host_.preinstall(test::demo_kit_dir() / "ledger-lens", LEDGER);
  host_.preinstall(test::demo_kit_dir() / "corvane-tools", "corvane-tools@corvane-tools");
  const Json record = run({"corvane-tools", "ledger-lens", "ledger-lens"});
  const Finals results = finals(record);
  ASSERT_EQ(results.size(), 3u) << "an id given twice is processed twice; the directory tool is not added again";
  EXPECT_EQ(results[0].first, "corvane-tools");
  EXPECT_EQ(results[1].first, "ledger-lens");
  EXPECT_EQ(results[2].first, "ledger-lens");
  EXPECT_EQ(record["current"], "ledger-lens");
  EXPECT_EQ(record["complete"], true);
  EXPECT_TRUE(record["finishedAt"].is_number_unsigned());
}

TEST_F(InstallJobInProcess, UncomparableVersionFailsAndTheNextToolStillRuns) {
  host_.preinstall(test::demo_kit_dir() / "ledger-lens", LEDGER);
  host_.set_fault("list", {{"entryPatch", {{"version", "1.4.0-beta"}}}});
  const Finals results = finals(run({"ledger-lens"}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].second, "Installed version could not be compared safely; unchanged.");
  EXPECT_EQ(results[1].first, "corvane-tools") << "a failed tool does not end the job";
}

TEST_F(InstallJobInProcess, NoHostFailsEveryToolButStillWritesTheReceipt) {
  // Nowhere to find one either: a host not found at start-up is looked for again.
  test::EnvGuard path("PATH", "/nonexistent");
  test::EnvGuard local_app_data("LOCALAPPDATA", std::nullopt);
  context_ = test::make_context(std::nullopt, data_.path());
  const Json record = run({"ledger-lens"});
  for (const auto& [id, message] : finals(record))
    EXPECT_EQ(message,
              "Codex desktop's plugin command was not found. Install or update the desktop app, reopen setup, and "
              "try again.")
        << id;
  const Json receipt = Json::parse(test::read_file(data_ / "receipt-corvane-tools.json"));
  EXPECT_EQ(receipt["outcomes"].size(), 2u);
  EXPECT_EQ(receipt["outcomes"][0]["status"], "failed");
}

TEST_F(InstallJobInProcess, ReceiptThatCannotBeSavedIsReportedAndTheJobCompletes) {
  fs::create_directories(data_ / "receipt-corvane-tools.json");  // a folder where the receipt belongs
  const Json record = run({"ledger-lens"});
  const Json& last = record["events"].back();
  EXPECT_EQ(last["id"], "setup");
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["message"].get<std::string>().rfind("Could not save the receipt: ", 0), 0u) << last;
  EXPECT_EQ(record["current"], "setup");
  EXPECT_EQ(record["complete"], true);
}

TEST_F(InstallJobInProcess, UnwritableTransactionsFolderFailsBeforeTheHostIsChanged) {
  test::write_file(data_ / "transactions", "not a folder");
  const Finals results = finals(run({"ledger-lens"}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].second.find("(os error "), std::string::npos) << results[0].second;
  for (const auto& command : host_.commands()) EXPECT_EQ(command[1], "list") << "nothing but lists ran";
  EXPECT_FALSE(fs::exists(data_ / "host-write.lock"));
}

// A package copy that a power cut left short (its files written but not all on disk, and so never
// marked finished) is built again by the next install; a finished copy someone edited is refused.
TEST_F(InstallJobInProcess, CutShortCopyIsBuiltAgainOnTheNextInstallAndAnEditedOneRefused) {
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "edited after it was finished" : "cut short");
    test::TempDir data;
    context_ = test::make_context(StandInHost::program(), data.path());
    host_.set_state(Json::object());
    // The host refuses the package, so the copy stays behind without the tool installed.
    host_.set_fault("marketplace add", {{"exitCode", 1}, {"stderr", "Error: refused"}});
    ASSERT_EQ(finals(run({"ledger-lens"}))[0].first, "ledger-lens");
    host_.set_fault("marketplace add", Json::object());
    fs::path copy;
    for (const auto& entry : fs::directory_iterator(data / "packages"))
      if (entry.is_directory() && entry.path().filename().string().starts_with("ledger-lens-")) copy = entry.path();
    ASSERT_FALSE(copy.empty());
    const fs::path plugin_json = copy / "plugins/ledger-lens/.codex-plugin/plugin.json";
    const std::string original = test::read_file(plugin_json);
    fs::resize_file(plugin_json, 5);
    if (!marked) fs::remove(copy.string() + ".complete");

    const Finals results = finals(run({"ledger-lens"}));
    ASSERT_EQ(results.size(), 2u);
    if (marked) {
      EXPECT_EQ(results[0].second, MODIFIED_PACKAGE_MESSAGE);
      EXPECT_EQ(fs::file_size(plugin_json), 5u) << "preserved as it was";
      continue;
    }
    EXPECT_EQ(results[0].second, INSTALLED_MESSAGE);
    EXPECT_EQ(test::read_file(plugin_json), original);
    int set_aside = 0;
    for (const auto& entry : fs::directory_iterator(data / "packages"))
      set_aside += entry.path().filename().string().starts_with("damaged-ledger-lens-");
    EXPECT_EQ(set_aside, 1);
  }
}

// The job's confirming list fails because of one of its own changes (the package copy it just
// registered lost its catalog): that change is found, taken back, and its tool fails with the
// host's error and the undo's note; the other tool's change is put in again and confirmed, and
// the host can list at the end.
TEST_F(InstallJobInProcess, AChangeThatLeavesTheHostUnableToListIsTakenBack) {
  // The confirming list waits a little, so the copy's catalog can go as it starts.
  host_.set_fault("list", {{"times", 2}, {"sleep", 0.5}});
  std::thread breaker([&] {
    for (;;) {
      const auto commands = host_.commands();
      const auto lists = std::ranges::count_if(commands, [](const auto& argv) { return argv.size() > 1 && argv[1] == "list"; });
      if (lists >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const auto& copy : fs::directory_iterator(data_ / "packages"))
      if (copy.path().filename().string().starts_with("ledger-lens-") && fs::is_directory(copy.path()))
        fs::remove(copy.path() / ".agents/plugins/marketplace.json");
  });
  const Json record = run({"ledger-lens"});
  breaker.join();
  const Finals results = finals(record);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].second.starts_with("Error: failed to load configured marketplace snapshot(s):")) << results[0].second;
  EXPECT_TRUE(results[0].second.ends_with(ADDED_REMOVED_NOTE)) << results[0].second;
  EXPECT_EQ(results[1].second, "Installed. Open a fresh local chat to use it.");

  auto list = HostCli(StandInHost::program()).list();
  ASSERT_TRUE(list) << "the host lists again: " << list.error();
  const Json& installed = (*list)["installed"];
  ASSERT_EQ(installed.size(), 1u) << list->dump();
  EXPECT_EQ(installed[0]["pluginId"], "corvane-tools@corvane-tools");
  int failed = 0;
  for (const auto& entry : fs::directory_iterator(data_ / "transactions")) {
    const Json transaction = Json::parse(test::read_file(entry.path()));
    if (transaction["id"] != "ledger-lens") continue;
    ++failed;
    EXPECT_EQ(transaction["state"], "failed");
    EXPECT_EQ(transaction["rollback"], ADDED_REMOVED_NOTE);
  }
  EXPECT_EQ(failed, 1);
}

// A job waits for the lock once, not once per tool: with the lock held past the wait, every tool
// of the whole kit ends lock-held after a single "waiting" event, and the host is never changed.
TEST_F(InstallJobInProcess, TheLockIsWaitedForOncePerJob) {
  LockOutcome other = try_take_install_lock(data_.path());
  ASSERT_EQ(other.state, LockState::taken);
  context_->lock_wait_seconds = 1;
  std::vector<std::string> ids;
  for (const Json& tool : context_->collection["tools"]) ids.push_back(tool["id"]);
  const Json record = run(ids);
  int waits = 0;
  for (const Json& event : record["events"]) {
    waits += event["reason"] == "waiting";
    if (event["status"] != "working") {
      EXPECT_EQ(event["reason"], "lock-held") << event.dump();
    }
  }
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(finals(record).size(), ids.size());
  for (const auto& argv : host_.commands()) EXPECT_EQ(argv[1], "list") << "only a list, to find tools already in place";
}

// Another setup's lock in the way of the host phase: the job waits for it, bounded by the
// context's lock wait, and stops waiting for a lock whose writer has ended. The lock is released
// when the job says it waits, so the cases hold however slowly the job gets there.
TEST_F(InstallJobInProcess, ALockInTheWayIsWaitedForWithinTheLockWait) {
  using namespace std::chrono_literals;
  const fs::path lock = data_ / LOCK_RECORD_FILE_NAME;
  const std::string live = lock_record_text(os::current_pid(), unix_now());
  const std::string ended = lock_record_text(test::ended_process_id(), unix_now());
  struct Case {
    const char* name;
    std::string lock;
    unsigned wait_seconds;
    bool released_while_waiting;  // else the lock stays
    bool installed;
    bool waited;
    const char* tool;  // one each: the host keeps what an earlier case installed
  } cases[] = {
      {"released while waiting", live, 60, true, true, true, "ledger-lens"},
      {"no wait asked for", live, 0, false, false, false, "letter-drafts"},
      {"held past the wait", live, 1, false, false, true, "meter-log"},
      // Its writer is gone: nothing will release it, so the job does not sit out the minute.
      {"left behind", ended, 60, false, false, true, "photo-dates"},
      // Its writer runs and says so by its creation mark, though its "at" looks older than the
      // writer (a clock stepped back): it is waited for, not taken for left behind.
      {"writer's clock stepped back", lock_record_text(os::current_pid(), 1, os::process_creation_mark(os::current_pid())),
       60, true, true, true, "plant-care"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A host of its own: the package copies an earlier case registered go with the data folder.
    StandInHost host;
    fs::remove_all(data_.path());
    // The copies the host registered went with the data folder: a fresh host, or it cannot list.
    host_.set_state(Json::object());
    test::write_file(lock, c.lock);
    context_ = test::make_context(StandInHost::program(), data_.path());
    context_->lock_wait_seconds = c.wait_seconds;
    WaitingSeen waiting(*context_);
    std::thread releaser;
    if (c.released_while_waiting) releaser = std::thread([&] {
      waiting.wait();
      fs::remove(lock);
    });
    const auto started = std::chrono::steady_clock::now();
    const Json record = run({c.tool});
    const auto took = std::chrono::steady_clock::now() - started;
    if (releaser.joinable()) releaser.join();

    const Finals results = finals(record);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].second, c.installed ? "Installed. Open a fresh local chat to use it." : LOCK_HELD_MESSAGE);
    for (const Json& event : record["events"])
      if (event["id"] == c.tool && event["status"] != "working") {
        EXPECT_EQ(event["reason"], c.installed ? "installed" : "lock-held");
      }
    bool waited = false;
    for (const Json& event : record["events"])
      if (event["message"] == "Waiting for another setup to finish…") {
        EXPECT_EQ(event["status"], "working");
        EXPECT_EQ(event["reason"], "waiting");
        waited = true;
      }
    EXPECT_EQ(waited, c.waited);
    if (!c.installed) {
      EXPECT_EQ(test::read_file(lock), c.lock) << "a lock it did not take is never touched";
    }
    if (c.wait_seconds > 1) {
      EXPECT_LT(took, std::chrono::seconds(c.wait_seconds)) << "the wait ended early";
    }
  }
}

// A host whose list fails because a marketplace registered at one of setup's copies lost its
// folder is mended under the lock, and only such a registration is touched.
TEST_F(InstallJobInProcess, AHostBrokenByAMissingCopyIsMendedOnlyWhereTheCopyIsSetups) {
  struct Case {
    const char* what;
    std::function<void()> break_host;
    int mended;
    const char* reason;  // of ledger-lens
  } cases[] = {
      {"the copy of a tool this kit builds", [&] {
         run({"ledger-lens"});
         for (const auto& entry : fs::directory_iterator(data_ / "packages"))
           if (entry.is_directory() && entry.path().filename().string().starts_with("ledger-lens-"))
             fs::remove_all(entry.path());
       }, 1, "repaired"},  // the copy rebuilt, the plugin added again from it
      {"the copy of an earlier version", [&] {
         const fs::path old_copy = data_ / "packages" / "ledger-lens-1.0.0-0123456789ab";
         fs::copy(test::demo_kit_dir() / "ledger-lens", old_copy, fs::copy_options::recursive);
         host_.preinstall(old_copy, LEDGER);
         fs::remove_all(old_copy);
       }, 1, "installed"},
      {"a folder that is not setup's", [&] {
         const fs::path elsewhere = data_ / "elsewhere" / "ledger-lens-1.0.0-0123456789ab";
         fs::create_directories(elsewhere.parent_path());
         fs::copy(test::demo_kit_dir() / "ledger-lens", elsewhere, fs::copy_options::recursive);
         host_.preinstall(elsewhere, LEDGER);
         fs::remove_all(elsewhere);
       }, 0, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.set_state(Json::object());
    fs::remove_all(data_.path());
    fs::create_directories(data_ / "packages");
    c.break_host();
    ASSERT_FALSE(HostCli(StandInHost::program()).list()) << "the host cannot list now";
    const Json before = host_.state();

    const Json record = run({"ledger-lens"});
    int mended = 0;
    for (const Json& event : record["events"])
      if (event["reason"] == "host-mended") ++mended;
    EXPECT_EQ(mended, c.mended) << record.dump();
    std::string reason;
    for (const Json& event : record["events"])
      if (event["id"] == "ledger-lens" && event["status"] != "working") reason = event["reason"];
    EXPECT_EQ(reason, c.reason) << record.dump();
    if (c.mended == 0) {
      EXPECT_EQ(host_.state()["marketplaces"], before["marketplaces"]) << "nothing outside setup's copies is touched";
      continue;
    }
    auto list = HostCli(StandInHost::program()).list();
    ASSERT_TRUE(list) << list.error();
    bool enabled = false;
    for (const Json& entry : (*list)["installed"]) enabled = enabled || (entry["pluginId"] == LEDGER && entry["enabled"] == true);
    EXPECT_TRUE(enabled) << list->dump();
  }
}

}  // namespace
}  // namespace corvane
