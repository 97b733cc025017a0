// Install and classification against the host's real command-line program, each test with a
// fresh CODEX_HOME.
#include <gtest/gtest.h>

#include <regex>

#include "collection/manifest.h"
#include "host/plugin_commands.h"
#include "status/classification.h"
#include "status/state_snapshot.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Installs plugin packages through the host's CLI and checks which state the snapshot then gives
// each registration. SetUp binds a SetupContext to that program, install() changes the host's
// records, and snapshot() asks the host again, so a test can compare states around a change. Both
// sides meet in CODEX_HOME, which points at a temporary folder for each test. Packages of other
// versions are altered copies of the demo kit's ledger-lens.
class RealHost : public testing::Test {
 protected:
  void SetUp() override {
    // A missing CLI fails the test instead of skipping it: googletest does not run the body after
    // a fatal failure in SetUp.
    ASSERT_TRUE(fs::exists(test::real_host_cli())) << "scripts/setup.sh installs the host's CLI at " << test::real_host_cli();
    context_ = test::make_context(test::real_host_cli(), data_ / "data");
    ASSERT_TRUE(context_->collection.is_object());
    tool_ = find_tool(context_->collection, "ledger-lens")->get();
  }

  Json snapshot() { return build_state_snapshot(*context_); }
  // Returns a copy, so the result outlives a temporary snapshot. An unknown id gives a null value,
  // and a state read from it matches no expected string.
  Json state_of(const Json& snapshot, std::string_view id) {
    for (const Json& tool : snapshot["tools"])
      if (tool["id"] == id) return tool;
    return nullptr;
  }
  // `previous` is the host's list entry to replace, or null when nothing is to be unregistered
  // first.
  Result<void> install(const Json* previous, const fs::path& folder, const Json& tool) {
    return install_into_host(previous, HostCli(test::real_host_cli()), folder, tool);
  }

  // A copy of the ledger-lens package whose plugin declares `version`.
  fs::path package_with_version(const std::string& version) {
    const fs::path folder = data_ / ("ledger-lens-" + version);
    fs::copy(test::demo_kit_dir() / "ledger-lens", folder, fs::copy_options::recursive);
    // Only the plugin's own manifest gets the version. The tool record passed to install() must be
    // given the same one separately, as with older_tool and newer_tool.
    const fs::path manifest = folder / "plugins/ledger-lens/.codex-plugin/plugin.json";
    Json plugin = Json::parse(test::read_file(manifest));
    plugin["version"] = version;
    fs::remove(manifest);  // the copy may carry the kit's read-only mode
    test::write_file(manifest, plugin.dump(2));
    return folder;
  }

  test::TempDir codex_home_;
  // Must stay declared after codex_home_, whose path it reads. Being a member, it sets the
  // variable before SetUp or any test body can start the CLI.
  test::EnvGuard codex_env_{"CODEX_HOME", codex_home_.path().string()};
  test::TempDir data_;
  std::unique_ptr<SetupContext> context_;
  Json tool_;
};

TEST_F(RealHost, FreshHostListsEveryToolAsAvailable) {
  const Json s = snapshot();
  EXPECT_TRUE(s["hostError"].is_null()) << s["hostError"];
  ASSERT_EQ(s["tools"].size(), COLLECTION_TOOL_COUNT);
  for (const Json& tool : s["tools"]) {
    EXPECT_EQ(tool["state"], "available") << tool["id"];
    EXPECT_TRUE(tool["installedVersion"].is_null());
  }
}

TEST_F(RealHost, InstalledThenDisabled) {
  auto installed = install(nullptr, test::demo_kit_dir() / "ledger-lens", tool_);
  ASSERT_TRUE(installed) << installed.error();
  Json ledger = state_of(snapshot(), "ledger-lens");
  EXPECT_EQ(ledger["state"], "installed");
  EXPECT_EQ(ledger["installedVersion"], "1.4.0");
  EXPECT_EQ(state_of(snapshot(), "meter-log")["state"], "available");

  // The host keeps the switch in its config.toml; the user turns it off there.
  const fs::path config = codex_home_ / "config.toml";
  const std::string section = "[plugins.\"ledger-lens@corvane-ledger-lens\"]\n";
  std::string text = test::read_file(config);
  const std::regex enabled_line("(\\[plugins\\.\"ledger-lens@corvane-ledger-lens\"\\]\\n)enabled = true");
  // Covers both shapes of the file: a switch directly below the section header is flipped, with
  // `$1` putting the header back, and otherwise a section holding the switch is appended.
  if (std::regex_search(text, enabled_line)) text = std::regex_replace(text, enabled_line, "$1enabled = false");
  else text += "\n" + section + "enabled = false\n";
  test::write_file(config, text);

  ledger = state_of(snapshot(), "ledger-lens");
  EXPECT_EQ(ledger["state"], "disabled");
  // Switching a plugin off does not unregister it, so its version is still reported.
  EXPECT_EQ(ledger["installedVersion"], "1.4.0");
}

TEST_F(RealHost, OlderRegistrationIsAnUpdateAndIsReplaced) {
  Json older_tool = tool_;
  older_tool["version"] = "1.3.2";
  auto older = install(nullptr, package_with_version("1.3.2"), older_tool);
  ASSERT_TRUE(older) << older.error();
  Json ledger = state_of(snapshot(), "ledger-lens");
  EXPECT_EQ(ledger["state"], "update");
  EXPECT_EQ(ledger["installedVersion"], "1.3.2");

  // The host refuses a second marketplace of the same name from another folder, so the update
  // unregisters the previous one first.
  auto list = list_host_plugins(*context_);
  ASSERT_TRUE(list) << list.error();
  // The entry comes from `list`, which therefore stays in scope until the update below has used
  // it.
  const Json* previous = find_host_entry(*list, tool_);
  ASSERT_TRUE(previous);
  EXPECT_EQ(marketplace_source_path(*previous), std::optional<std::string>((data_ / "ledger-lens-1.3.2").string()));
  // Passing null leaves the old registration in place, which provokes the refusal. The later
  // update still uses `previous`, read before this attempt.
  auto refused = install(nullptr, test::demo_kit_dir() / "ledger-lens", tool_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("remove it before adding this source"), std::string::npos) << refused.error();

  auto updated = install(previous, test::demo_kit_dir() / "ledger-lens", tool_);
  ASSERT_TRUE(updated) << updated.error();
  ledger = state_of(snapshot(), "ledger-lens");
  EXPECT_EQ(ledger["state"], "installed");
  EXPECT_EQ(ledger["installedVersion"], "1.4.0");
}

TEST_F(RealHost, NewerRegistrationIsPreservedAsNewer) {
  Json newer_tool = tool_;
  // Compared as text, "1.10.0" would sort before "1.4.0" because '1' is less than '4'. Only a
  // numeric comparison, 10 against 4, makes it newer.
  newer_tool["version"] = "1.10.0";
  auto newer = install(nullptr, package_with_version("1.10.0"), newer_tool);
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_EQ(state_of(snapshot(), "ledger-lens")["state"], "newer");
}

TEST_F(RealHost, PackageWithoutPluginManifestFailsToAdd) {
  const fs::path folder = package_with_version("1.4.0");
  fs::remove(folder / "plugins/ledger-lens/.codex-plugin/plugin.json");
  auto installed = install(nullptr, folder, tool_);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("plugin.json"), std::string::npos) << installed.error();
  // A failed add must not leave the tool listed as installed.
  EXPECT_EQ(state_of(snapshot(), "ledger-lens")["state"], "available");
}

TEST_F(RealHost, NoHostProgramMeansHostMissingEverywhere) {
  context_ = test::make_context(std::nullopt, data_ / "data");
  const Json s = snapshot();
  EXPECT_EQ(s["hostError"],
            "Codex desktop's plugin command was not found. Install or update the desktop app, reopen setup, and "
            "try again.");
  for (const Json& tool : s["tools"]) EXPECT_EQ(tool["state"], "host-missing") << tool["id"];
}

}  // namespace
}  // namespace corvane
