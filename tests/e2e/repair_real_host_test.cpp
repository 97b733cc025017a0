// "--repair" end to end with the host's real CLI in a temporary home: what a person or an
// antivirus breaks (a file of a copy, a whole copy folder), a disabled tool, and a marketplace
// someone pointed elsewhere, each mended or left alone as the command's JSON lines say.
#include <gtest/gtest.h>

#include <sstream>

#include "host/plugin_commands.h"
#include "support/fixtures.h"
#include "support/program.h"
#include "support/real_host_test.h"
#include "util/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string LEDGER_PLUGIN = "ledger-lens@corvane-ledger-lens";

class RepairRealHost : public test::RealHostTest {
 protected:
  // Runs the program; gives its exit status and each tool's final JSON event by id.
  std::pair<int, std::map<std::string, Json>> run(std::vector<std::string> arguments) const {
    arguments.emplace_back("--json");
    test::SetupProcess process(test::setup_executable(), std::move(arguments), env());
    const int status = process.wait_exit(5min).value_or(-1);
    std::map<std::string, Json> finals;
    std::istringstream lines(process.stdout_text());
    for (std::string line; std::getline(lines, line);) {
      const Json event = Json::parse(line, nullptr, false);
      if (event.is_object() && event.contains("id") && event["status"] != "working") finals[event["id"]] = event;
    }
    return {status, finals};
  }

  Result<Json> host_list() const {
    test::EnvGuard guard("CODEX_HOME", (home_ / "codex").string());
    return HostCli(test::real_host_cli()).list();
  }

  Json ledger_entry() const {
    auto list = host_list();
    EXPECT_TRUE(list) << list.error();
    if (list)
      for (const Json& entry : (*list)["installed"])
        if (entry["pluginId"] == LEDGER_PLUGIN) return entry;
    return nullptr;
  }

  // The one copy of ledger-lens in the data folder (not the ones set aside).
  fs::path ledger_copy() const {
    for (const std::string& name : test::names_in(home_ / "data" / "packages"))
      if (name.starts_with("ledger-lens-") && !name.ends_with(".complete")) return home_ / "data" / "packages" / name;
    return {};
  }

  std::size_t set_aside() const {
    std::size_t count = 0;
    for (const std::string& name : test::names_in(home_ / "data" / "packages")) count += name.starts_with("damaged-");
    return count;
  }

  void set_ledger_enabled(bool enabled) const {
    const std::string table = "[plugins.\"" + LEDGER_PLUGIN + "\"]\nenabled = ";
    std::string config = test::read_file(home_ / "codex" / "config.toml");
    const std::string from = table + (enabled ? "false" : "true");
    const auto at = config.find(from);
    ASSERT_NE(at, std::string::npos) << config;
    config.replace(at, from.size(), table + (enabled ? "true" : "false"));
    test::write_file(home_ / "codex" / "config.toml", config);
  }
};

TEST_F(RepairRealHost, MendsCopiesKeepsTheEnabledChoiceAndLeavesOtherSourcesAlone) {
  ASSERT_EQ(run({"--install", "ledger-lens"}).first, 0);
  const fs::path copy = ledger_copy();
  ASSERT_FALSE(copy.empty());
  const std::string payload_file = "plugins/ledger-lens/.codex-plugin/plugin.json";
  const std::string plugin_bytes = test::read_file(copy / payload_file);

  struct Step {
    const char* what;
    std::function<void()> breakage;
    const char* reason;
    std::size_t set_aside;  // copies kept aside so far
    bool enabled;
  };
  const Step steps[] = {
      {"nothing broken", [] {}, "intact", 0, true},
      {"a file deleted from the copy", [&] { fs::remove(copy / payload_file); }, "repaired", 1, true},
      // The host cannot list at all while its registered marketplace folder is gone.
      {"the copy folder deleted",
       [&] {
         fs::remove_all(copy);
         ASSERT_FALSE(host_list()) << "the host fails its list as it does on a desk";
       },
       "repaired", 1, true},
      {"a disabled tool with a file deleted",
       [&] {
         set_ledger_enabled(false);
         fs::remove(copy / payload_file);
       },
       "repaired", 2, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.breakage();
    const auto [status, finals] = run({"--repair", "ledger-lens"});
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(finals.contains("ledger-lens"));
    EXPECT_EQ(finals.at("ledger-lens")["reason"], step.reason) << finals.at("ledger-lens");
    EXPECT_EQ(finals.size(), 1u) << "a repair works on the named tools only";
    EXPECT_EQ(test::read_file(copy / payload_file), plugin_bytes);
    EXPECT_EQ(set_aside(), step.set_aside);
    const Json entry = ledger_entry();
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["enabled"], step.enabled);
    EXPECT_EQ(entry["marketplaceSource"]["source"], copy.string());
  }

  // Someone pointed the marketplace at another folder: the tool is theirs now and stays so; the
  // rest of the kit is not installed, and says so.
  set_ledger_enabled(true);
  const fs::path elsewhere = home_ / "elsewhere";
  fs::copy(copy, elsewhere, fs::copy_options::recursive);
  {
    test::EnvGuard guard("CODEX_HOME", (home_ / "codex").string());
    const HostCli host(test::real_host_cli());
    ASSERT_TRUE(host.remove_marketplace("corvane-ledger-lens"));
    ASSERT_TRUE(host.add_marketplace(elsewhere));
  }
  const auto [status, finals] = run({"--repair", "all"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(finals.at("ledger-lens")["reason"], "foreign-preserved");
  EXPECT_EQ(finals.at("corvane-tools")["reason"], "intact");
  EXPECT_EQ(finals.at("recipe-box")["reason"], "not-installed");
  EXPECT_EQ(ledger_entry()["marketplaceSource"]["source"], elsewhere.string());
  EXPECT_FALSE(fs::exists(home_ / "data" / "packages" / "recipe-box")) << "nothing is built for a tool not installed";
  for (const std::string& name : test::names_in(home_ / "data" / "packages"))
    EXPECT_FALSE(name.starts_with("recipe-box-")) << name;
}

// "--install" of a tool already installed from this kit's copy judges that copy: a whole one is
// already installed, a damaged one is repaired with the enabled choice kept.
TEST_F(RepairRealHost, InstallingAgainRepairsACopyThatNoLongerMatchesTheKit) {
  ASSERT_EQ(run({"--install", "ledger-lens"}).first, 0);
  const fs::path copy = ledger_copy();
  const std::string payload_file = "plugins/ledger-lens/.codex-plugin/plugin.json";
  const std::string plugin_bytes = test::read_file(copy / payload_file);

  struct Step {
    const char* what;
    std::function<void()> breakage;
    const char* reason;
    bool enabled;
  };
  const Step steps[] = {
      {"nothing broken", [] {}, "already-installed", true},
      {"a file deleted from the copy", [&] { fs::remove(copy / payload_file); }, "repaired", true},
      {"a disabled tool with a file deleted",
       [&] {
         set_ledger_enabled(false);
         fs::remove(copy / payload_file);
       },
       "repaired", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.breakage();
    const auto [status, finals] = run({"--install", "ledger-lens"});
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(finals.contains("ledger-lens"));
    EXPECT_EQ(finals.at("ledger-lens")["reason"], step.reason) << finals.at("ledger-lens");
    EXPECT_EQ(finals.at("corvane-tools")["reason"], "already-installed");
    EXPECT_EQ(test::read_file(copy / payload_file), plugin_bytes);
    const Json entry = ledger_entry();
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["enabled"], step.enabled);
    EXPECT_EQ(entry["marketplaceSource"]["source"], copy.string());
  }
}

}  // namespace
}  // namespace corvane
