// The installation job end to end: the built program serving the demo kit, driven over HTTP,
// installing into the host's real command-line program with its home in a temporary folder.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "collection/manifest.h"
#include "host/plugin_commands.h"
#include "support/fixtures.h"
#include "support/program.h"
#include "util/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// These texts are compared whole with the job's messages, so a change of wording in the program
// has to be repeated here.
constexpr const char* ALREADY = "Already installed; existing source and enabled choice preserved.";
constexpr const char* INSTALLED = "Installed. Open a fresh local chat to use it.";
constexpr const char* LOCK_HELD =
    "Another setup operation holds the installation lock. Close that setup first. If it crashed, inspect host "
    "state before recovering the saved lock.";

// Each test gets its own temporary home and its own running program. It acts through page() and
// install(), then compares three views of the result: the state JSON, the files under data_dir(),
// and host_list(), which asks the host's CLI directly instead of believing the program.
class InstallJob : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(test::real_host_cli())) << "scripts/setup.sh installs the host's CLI";
    // Only the host's home is made here, before the program starts with CODEX_HOME pointing at it.
    // The data folder is left for the program to create.
    fs::create_directories(codex_home());
    start();
  }

  void start() {
    // The real host's folder comes first on PATH, so a lookup by name finds that CLI before one in
    // /usr/bin or /bin.
    served_ = test::start_served(test::demo_kit_dir(),
                                 {{"CORVANE_SETUP_HOME", data_dir().string()},
                                  {"CODEX_HOME", codex_home().string()},
                                  {"LOCALAPPDATA", std::nullopt},
                                  {"PATH", test::real_host_dir().string() + ":/usr/bin:/bin"}});
    ASSERT_TRUE(served_.process);
  }

  fs::path data_dir() const { return home_ / "data"; }
  fs::path codex_home() const { return home_ / "codex"; }

  test::RawResponse page(const std::string& method, const std::string& route, const std::string& body = "") {
    return test::http_exchange(served_.address.port, test::page_request(served_.address, method, route, body));
  }
  // A body that isn't JSON gives a discarded value here instead of a parse exception.
  Json state() { return Json::parse(page("GET", "state").body, nullptr, false); }

  // Posts the install and follows "state" until the job has finished; the final state.
  Json install(const std::vector<std::string>& ids) {
    // The answer only confirms that the job has started; its outcome has to be polled from
    // "state".
    const auto answer = page("POST", "install", Json{{"ids", ids}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"started":true})");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
      Json s = state();
      // Both must hold. A key still absent reads as null, which equals neither false nor true, so
      // the loop goes on.
      if (s["busy"] == false && s["job"]["complete"] == true) return s;
      // Checked after the finish test, so a job that is done at the last poll still counts. On
      // timeout the last state is returned and the failure is already recorded.
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the job did not finish: " << s.dump();
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // The final event of each tool, in order.
  static std::vector<std::pair<std::string, std::string>> finals(const Json& s) {
    // Order is kept because the tests match results by position with the ids they asked for. The
    // list can be longer than the request: an install also reports corvane-tools.
    std::vector<std::pair<std::string, std::string>> out;
    for (const Json& event : s["job"]["events"])
      if (event["status"] != "working") out.emplace_back(event["id"], event["message"]);
    return out;
  }

  Json host_list() {
    // The CLI runs on behalf of the test process here, not the served program, so CODEX_HOME must
    // be set in this process for the length of the call.
    test::EnvGuard env("CODEX_HOME", codex_home().string());
    auto list = HostCli(test::real_host_cli()).list();
    EXPECT_TRUE(list) << list.error();
    return list ? *list : Json();
  }

  std::vector<Json> transaction_records() const {
    std::vector<Json> records;
    // Iterating a missing folder would throw, and no folder simply means no records. The order of
    // directory entries is unspecified, so callers count records or match them by id.
    if (!fs::exists(data_dir() / "transactions")) return records;
    for (const auto& entry : fs::directory_iterator(data_dir() / "transactions"))
      records.push_back(Json::parse(test::read_file(entry.path())));
    return records;
  }

  static std::vector<std::string> all_ids() {
    std::vector<std::string> ids;
    for (const Json& tool : test_collection()["tools"]) ids.push_back(tool["id"]);
    return ids;
  }
  static const Json& test_collection() {
    // Read once and kept for the whole run, so the returned reference stays valid.
    static const Json collection = Json::parse(test::read_file(test::demo_kit_dir() / "collection.json"));
    return collection;
  }
  static std::string kit_version(const std::string& id) {
    for (const Json& tool : test_collection()["tools"])
      if (tool["id"] == id) return tool["version"];
    return "";
  }

  // Declared before served_ and so destroyed after it: the folder outlives the object that holds
  // the running program.
  test::TempDir home_;
  test::ServedProgram served_;
};

TEST_F(InstallJob, WholeKitInstallsThenSecondRunPreservesEverything) {
  const std::vector<std::string> ids = all_ids();
  const Json done = install(ids);

  // Every tool: a working event, then its final event; outcomes in order.
  const auto first = finals(done);
  // Fatal on mismatch, because the loop below indexes this list by position.
  ASSERT_EQ(first.size(), 11u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(first[i].first, ids[i]);
    EXPECT_EQ(first[i].second, INSTALLED) << ids[i];
  }
  // finals() drops the status, so it is checked on the events themselves.
  for (const Json& event : done["job"]["events"]) {
    if (event["status"] != "working") {
      EXPECT_EQ(event["status"], "complete") << event.dump();
    }
  }

  // The host lists each tool enabled at its kit version, from the setup's own package copy.
  const Json list = host_list();
  ASSERT_EQ(list["installed"].size(), 11u);
  // Each entry is checked by its own name, so the order of the host's list doesn't matter.
  for (const Json& entry : list["installed"]) {
    const std::string id = entry["name"];
    EXPECT_EQ(entry["enabled"], true) << id;
    EXPECT_EQ(entry["version"], kit_version(id)) << id;
    const std::string source = entry["marketplaceSource"]["source"];
    // rfind with position 0 is a prefix test. For ledger-lens 1.4.0 the source must begin with
    // packages/ledger-lens-1.4.0- under the data folder; what follows the last hyphen is left
    // open.
    EXPECT_EQ(source.rfind((data_dir() / "packages" / (id + "-" + kit_version(id) + "-")).string(), 0), 0u)
        << source;
  }
  for (const Json& tool : done["tools"]) EXPECT_EQ(tool["state"], "installed") << tool["id"];

  const Json receipt = Json::parse(test::read_file(data_dir() / "receipt-corvane-tools.json"));
  ASSERT_EQ(receipt["outcomes"].size(), 11u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(receipt["outcomes"][i]["id"], ids[i]);
    EXPECT_EQ(receipt["outcomes"][i]["status"], "complete");
  }
  EXPECT_EQ(receipt["excluded"], Json::array());
  // Nothing was installed from this home before, so there is no earlier receipt to refer to. The
  // second run below must fill this in.
  EXPECT_TRUE(receipt["previousObservedAt"].is_null());
  EXPECT_EQ(done["receipt"], receipt);

  const auto records = transaction_records();
  ASSERT_EQ(records.size(), 11u);
  for (const Json& record : records) EXPECT_EQ(record["state"], "installed") << record.dump();
  EXPECT_FALSE(fs::exists(data_dir() / "host-write.lock"));

  // The packaged servers keep their execute bit in the managed copy.
  for (const auto& entry : fs::recursive_directory_iterator(data_dir() / "packages")) {
    if (entry.path().filename() == "corvane-mcp-demo") {
      EXPECT_NE(fs::status(entry.path()).permissions() & fs::perms::owner_exec, fs::perms::none) << entry.path();
    }
  }

  // A second run changes nothing: no lock, no new records.
  const Json again = install(ids);
  for (const auto& [id, message] : finals(again)) EXPECT_EQ(message, ALREADY) << id;
  EXPECT_EQ(transaction_records().size(), 11u);
  EXPECT_FALSE(fs::exists(data_dir() / "host-write.lock"));
  const Json second_receipt = Json::parse(test::read_file(data_dir() / "receipt-corvane-tools.json"));
  // The receipt is rewritten even when every tool is preserved, and it links back to the time of
  // the one it replaces.
  EXPECT_EQ(second_receipt["previousObservedAt"], receipt["observedAt"]);
}

TEST_F(InstallJob, OlderVersionIsReplacedByTheKitsVersion) {
  // An older ledger-lens registered with the real host from a folder of its own.
  const fs::path old_root = home_ / "old-ledger-lens";
  fs::copy(test::demo_kit_dir() / "ledger-lens", old_root, fs::copy_options::recursive);
  const fs::path manifest = old_root / "plugins/ledger-lens/.codex-plugin/plugin.json";
  Json plugin = Json::parse(test::read_file(manifest));
  plugin["version"] = "1.3.0";
  // Removed first because the copy may carry the kit's read-only mode, which would stop a write in
  // place.
  fs::remove(manifest);
  test::write_file(manifest, plugin.dump(2));
  {
    test::EnvGuard env("CODEX_HOME", codex_home().string());
    const HostCli host(test::real_host_cli());
    // Registered through the CLI directly, so the program meets an installation it did not make.
    ASSERT_TRUE(host.add_marketplace(old_root));
    ASSERT_TRUE(host.add_plugin(Json{{"selector", "ledger-lens@corvane-ledger-lens"}}));
  }
  // Index 1 is ledger-lens in the state's tool list. The host has 1.3.0 and the kit 1.4.0, hence
  // "update".
  ASSERT_EQ(state()["tools"][1]["state"], "update");

  const Json done = install({"ledger-lens"});
  const auto results = finals(done);
  // One tool was asked for; the second result is corvane-tools, which comes with an install.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (std::pair<std::string, std::string>{"ledger-lens", INSTALLED}));

  const Json list = host_list();
  bool found = false;
  for (const Json& entry : list["installed"]) {
    if (entry["pluginId"] != "ledger-lens@corvane-ledger-lens") continue;
    found = true;
    EXPECT_EQ(entry["version"], "1.4.0");
    EXPECT_NE(entry["marketplaceSource"]["source"], old_root.string()) << "the old marketplace was replaced";
  }
  // Without this the loop would pass when the host lists no ledger-lens at all.
  EXPECT_TRUE(found);

  for (const Json& record : transaction_records()) {
    if (record["id"] != "ledger-lens") continue;
    EXPECT_EQ(record["state"], "installed");
    // The record keeps where the replaced version came from and which one it was. The
    // corvane-tools record is skipped above, as it replaced nothing.
    EXPECT_EQ(record["previousMarketplaceRoot"], old_root.string());
    EXPECT_EQ(record["previous"]["version"], "1.3.0");
  }
}

TEST_F(InstallJob, DisabledAndForeignInstallationsArePreserved) {
  install({"ledger-lens"});
  // The user switched ledger-lens off in the host (the host wrote its table when it installed).
  {
    const std::string table = "[plugins.\"ledger-lens@corvane-ledger-lens\"]\nenabled = ";
    std::string config = test::read_file(codex_home() / "config.toml");
    const auto at = config.find(table + "true");
    ASSERT_NE(at, std::string::npos) << config;
    // The 4 is the length of "true", so exactly the matched text is exchanged and the rest of the
    // config stays as the host wrote it.
    config.replace(at, table.size() + 4, table + "false");
    test::write_file(codex_home() / "config.toml", config);
  }
  // Another marketplace provides a plugin named like a kit tool under another identity.
  const fs::path foreign = home_ / "foreign";
  fs::copy(test::demo_kit_dir() / "recipe-box", foreign, fs::copy_options::recursive);
  fs::remove(foreign / ".agents/plugins/marketplace.json");
  // Only the marketplace name differs: the host will know this plugin as recipe-box@someone-else,
  // while the kit's own would be recipe-box@corvane-recipe-box.
  test::write_file(foreign / ".agents/plugins/marketplace.json",
                   R"({"name": "someone-else", "plugins": [{"name": "recipe-box", "source": "./plugins/recipe-box"}]})");
  {
    test::EnvGuard env("CODEX_HOME", codex_home().string());
    const HostCli host(test::real_host_cli());
    ASSERT_TRUE(host.add_marketplace(foreign));
    ASSERT_TRUE(host.add_plugin(Json{{"selector", "recipe-box@someone-else"}}));
  }
  // Taken after the setup above, so the final comparison shows that preserving a tool writes no
  // transaction record.
  const auto records_before = transaction_records().size();

  const Json done = install({"ledger-lens", "recipe-box"});
  const auto results = finals(done);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].second, "Disabled in the host; preserved. Enable it in plugin settings when wanted.");
  EXPECT_EQ(results[1].second,
            "An installation with the same name uses a different identity. Keep it, or remove that plugin in the "
            "host before installing this release. Saved records are separate; setup has not changed them.");
  EXPECT_EQ(results[2].second, ALREADY) << "corvane-tools was installed with the first run";
  EXPECT_EQ(transaction_records().size(), records_before);
}

TEST_F(InstallJob, LeftBehindLockBlocksEveryHostPhaseButNotPreservedTools) {
  // Puts ledger-lens and corvane-tools in place before the lock appears, so the next job mixes
  // tools to preserve with tools to install.
  install({"ledger-lens"});
  // A lock left by a setup process that has ended (no process has that id).
  test::write_file(data_dir() / "host-write.lock", R"({"at":1,"pid":999999999})");

  const Json done = install({"ledger-lens", "recipe-box", "trail-notes"});
  const auto results = finals(done);
  // Three asked for plus corvane-tools. The first and last need no host change and are answered as
  // usual; the two new ones are refused. A refusal doesn't end the job, or the last result would
  // be missing.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].second, ALREADY);
  EXPECT_EQ(results[1].second, LOCK_HELD);
  EXPECT_EQ(results[2].second, LOCK_HELD);
  EXPECT_EQ(results[3].second, ALREADY);
  EXPECT_EQ(test::read_file(data_dir() / "host-write.lock"), R"({"at":1,"pid":999999999})")
      << "a lock the job did not create is never touched";
  // The state goes on reporting the lock after the job has ended.
  EXPECT_EQ(done["interruptedLock"], true);
}

}  // namespace
}  // namespace corvane
