// The host's plugin commands against the stand-in host, which can be told to misbehave.
#include "host/plugin_commands.h"

#include <gtest/gtest.h>

#include "collection/manifest.h"
#include "platform/process.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Commands = std::vector<std::vector<std::string>>;
using test::StandInHost;

// The part after the @ is the marketplace name: the host answers with it when the package is
// registered, and unregistering passes it.
const std::string LEDGER_SELECTOR = "ledger-lens@corvane-ledger-lens";

class PluginCommands : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(StandInHost::program())) << StandInHost::program();
    context_ = test::make_context(StandInHost::program(), data_ / "data");
    auto found = find_tool(context_->collection, "ledger-lens");
    ASSERT_TRUE(found) << found.error();
    // This is a copy of the manifest entry, so a test can erase a member from it without changing
    // the context's collection.
    tool_ = found->get();
  }

  // Without `previous` this is a first installation; with it, the marketplace that entry names is
  // unregistered before the folder is registered.
  Result<void> install(const Json* previous = nullptr, const fs::path& folder = package()) {
    return install_into_host(previous, HostCli(StandInHost::program()), folder, tool_);
  }
  static fs::path package() { return test::demo_kit_dir() / "ledger-lens"; }
  static std::vector<std::string> list_command() { return {"plugin", "list", "--json"}; }
  // The default folder matches the one `install` uses, so the two agree when neither is given a
  // folder.
  static std::vector<std::string> register_command(const fs::path& folder = package()) {
    return {"plugin", "marketplace", "add", folder.string(), "--json"};
  }
  static std::vector<std::string> add_command() { return {"plugin", "add", LEDGER_SELECTOR, "--json"}; }

  StandInHost host_;
  test::TempDir data_;
  // Declared after `data_` and so destroyed before it, because its data folder lies inside that
  // temporary folder. Some tests replace it with a context that has another host program or none.
  std::unique_ptr<SetupContext> context_;
  Json tool_;
};

TEST_F(PluginCommands, FreshInstallRegistersAddsAndConfirms) {
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error();
  // Compared before the list call below, which would add a fourth command to the log.
  EXPECT_EQ(host_.commands(), (Commands{register_command(), add_command(), list_command()}));
  auto list = list_host_plugins(*context_);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ((*list)["installed"][0]["pluginId"], LEDGER_SELECTOR);
}

TEST_F(PluginCommands, PreviousInstallationIsUnregisteredFirst) {
  // The old registration points at a folder of its own, so the last check can tell the new
  // registration from one left in place under the same name.
  test::TempDir old_copy;
  fs::copy(package(), old_copy.path(), fs::copy_options::recursive);
  host_.preinstall(old_copy.path(), LEDGER_SELECTOR);
  const Json previous = host_.state()["installed"][0];

  auto installed = install(&previous);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(host_.commands(),
            (Commands{{"plugin", "marketplace", "remove", "corvane-ledger-lens", "--json"}, register_command(),
                      add_command(), list_command()}));
  // The name is unchanged, but it now leads to the new package folder.
  EXPECT_EQ(host_.state()["marketplaces"]["corvane-ledger-lens"], package().string());
}

TEST_F(PluginCommands, FailedRemovalStopsBeforeAnythingIsRegistered) {
  // The text has line breaks and spaces around it on purpose: the expected error is the same text
  // trimmed.
  host_.set_fault("marketplace remove", {{"exitCode", 1}, {"stderr", "\n Error: marketplace is busy \n"}});
  const Json previous = {{"marketplaceName", "corvane-ledger-lens"}};
  auto installed = install(&previous);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Error: marketplace is busy");
  // Nothing follows the failed removal, so the new folder is not registered over a marketplace
  // that the host still holds.
  EXPECT_EQ(host_.commands(), (Commands{{"plugin", "marketplace", "remove", "corvane-ledger-lens", "--json"}}));
}

TEST_F(PluginCommands, PreviousEntryWithoutMarketplaceNameRunsNothing) {
  // A name of the wrong type counts as missing: the number 7 gives the same message as an empty
  // entry.
  for (const Json& previous : {Json::object(), Json{{"marketplaceName", 7}}}) {
    auto installed = install(&previous);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "Missing marketplaceName");
  }
  EXPECT_TRUE(host_.commands().empty());
}

TEST_F(PluginCommands, PackageFolderThatIsNotUnicodeIsRefused) {
  // The byte 0xFF cannot occur in UTF-8. The folder is never created, and the error is still about
  // the path's text, before a command is started.
  auto installed = install(nullptr, data_ / "packages" / "ledger-\xff");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Unsupported path");
  EXPECT_TRUE(host_.commands().empty());
}

TEST_F(PluginCommands, MissingSelectorStopsAfterRegistering) {
  // Only adding needs the selector, so the gap is noticed after the folder has been registered.
  // The log holds that one command, which also shows that no unregistering follows.
  tool_.erase("selector");
  auto installed = install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Missing selector");
  EXPECT_EQ(host_.commands(), (Commands{register_command()}));
}

TEST_F(PluginCommands, RegisteringAFolderWithoutCatalogGivesTheHostError) {
  test::TempDir empty;
  auto installed = install(nullptr, empty.path());
  ASSERT_FALSE(installed);
  // The host's own error text reaches the caller unchanged, with the folder it was given.
  EXPECT_EQ(installed.error(), "Error: no marketplace catalog in " + empty.path().string());
}

// One way for the host to misbehave during an installation. `operation` is the command that the
// fault is set on, and `fault` either makes it fail with an exit code and error text or alters its
// otherwise good reply.
struct ConfirmCase {
  const char* name;
  const char* operation;
  Json fault;
  std::string message;
  // Registering and adding make 2; a case that gets as far as the confirming list has 3.
  std::size_t commands_run;
};
// Test names show the case, not its bytes.
void PrintTo(const ConfirmCase& c, std::ostream* out) { *out << c.name; }

// The parameter comes in through WithParamInterface because the fixture is already a Test;
// TestWithParam would bring in that base a second time.
class InstallConfirmation : public PluginCommands, public testing::WithParamInterface<ConfirmCase> {};

TEST_P(InstallConfirmation, FailsWithItsMessage) {
  const ConfirmCase& c = GetParam();
  host_.set_fault(c.operation, c.fault);
  auto installed = install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), c.message);
  // The count shows where the installation stopped: a wrong version in the reply to add must end
  // it before the list is asked for.
  EXPECT_EQ(host_.commands().size(), c.commands_run);
}

INSTANTIATE_TEST_SUITE_P(
    PluginCommands, InstallConfirmation,
    testing::Values(
        ConfirmCase{"version_written_differently", "add", {{"patch", {{"version", "1.4.0.0"}}}},
                    "Host installed an unexpected version", 2},
        ConfirmCase{"version_missing", "add", {{"patch", {{"version", nullptr}}}},
                    "Host installed an unexpected version", 2},
        ConfirmCase{"version_as_number", "add", {{"patch", {{"version", 1.4}}}},
                    "Host installed an unexpected version", 2},
        ConfirmCase{"add_fails", "add", {{"exitCode", 1}, {"stderr", "Error: missing plugin.json\n"}},
                    "Error: missing plugin.json", 2},
        ConfirmCase{"list_fails", "list", {{"exitCode", 1}, {"stderr", "Error: list broke"}}, "Error: list broke", 3},
        ConfirmCase{"not_reported", "list", {{"patch", {{"installed", nullptr}}}},
                    "Host did not report the installed plugin", 3},
        ConfirmCase{"enabled_as_string", "list", {{"entryPatch", {{"enabled", "true"}}}},
                    "Host did not confirm the expected enabled installation", 3},
        ConfirmCase{"enabled_missing", "list", {{"entryPatch", {{"enabled", nullptr}}}},
                    "Host did not confirm the expected enabled installation", 3},
        ConfirmCase{"switched_off", "list", {{"entryPatch", {{"enabled", false}}}},
                    "Host did not confirm the expected enabled installation", 3},
        ConfirmCase{"listed_version_differs", "list", {{"entryPatch", {{"version", "1.3.9"}}}},
                    "Host did not confirm the expected enabled installation", 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PluginCommands, ListWithoutHostProgramStartsNothing) {
  context_ = test::make_context(std::nullopt, data_ / "data");
  auto list = list_host_plugins(*context_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(),
            "Codex desktop's plugin command was not found. Install or update the desktop app, reopen setup, and "
            "try again.");
  EXPECT_TRUE(host_.commands().empty());
}

struct ReplyCase {
  const char* name;
  std::string output;
  bool accepted;
};
// Test names show the case, not its bytes.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class HostReply : public PluginCommands, public testing::WithParamInterface<ReplyCase> {};

TEST_P(HostReply, MustBeOneJsonDocument) {
  host_.set_fault("list", {{"stdout", GetParam().output}});
  auto list = list_host_plugins(*context_);
  if (GetParam().accepted) {
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(*list, Json::parse(GetParam().output));
  } else {
    ASSERT_FALSE(list);
    // The detail after the prefix is taken from the parser for the same text, so the parser's
    // wording is not fixed here.
    EXPECT_EQ(list.error(), "Unsupported Codex plugin response: " + parse_json(GetParam().output).error());
    // Without this check, an empty parser error would let a message of the bare prefix pass.
    EXPECT_NE(parse_json(GetParam().output).error(), "");
  }
}

// The "[1]" case shows that listing accepts any whole JSON document and leaves its shape to the
// code that reads it.
INSTANTIATE_TEST_SUITE_P(PluginCommands, HostReply,
                         testing::Values(ReplyCase{"empty", "", false}, ReplyCase{"blank", " \n", false},
                                         ReplyCase{"garbage", "Updated plugins.", false},
                                         ReplyCase{"two_documents", "{} {}", false},
                                         ReplyCase{"cut_off", "{\"installed\": [", false},
                                         ReplyCase{"trailing_line_break", "{\"installed\": []}\n", true},
                                         ReplyCase{"surrounding_space", "\r\n\t[1] \n", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PluginCommands, HugeOutputIsCutAtTheLimitAndRefused) {
  // The 12 MiB must stay above MAX_STDOUT_BYTES, or nothing would be cut. What remains is a run of
  // x, which is no JSON, so the cut output ends as a refused reply.
  host_.set_fault("list", {{"outputBytes", 12 * 1024 * 1024}});
  auto list = list_host_plugins(*context_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(),
            "Unsupported Codex plugin response: " + parse_json(std::string(MAX_STDOUT_BYTES, 'x')).error());
}

// A failing host command that prints megabytes gives a few KiB ending in its last bytes.
TEST_F(PluginCommands, HugeFailingOutputGivesACappedMessage) {
  host_.set_fault("list", {{"outputBytes", 8 * 1024 * 1024}, {"exitCode", 1}});
  auto list = list_host_plugins(*context_);
  ASSERT_FALSE(list);
  // 8 MiB is 8388608 bytes and the last 4096 are kept, so 8388608 - 4096 = 8384512 are reported as
  // cut. The number has to change with either size. The fault sets no error text, so the message
  // is drawn from standard output.
  EXPECT_EQ(list.error(), "[8384512 earlier bytes cut] " + std::string(MAX_FAILURE_TEXT_BYTES, 'x'));
}

// The host warns before the line that names its error and adds a backtrace after it.
TEST_F(PluginCommands, HostFailureQuotesItsErrorLineFirst) {
  host_.set_fault("list", {{"exitCode", 1},
                           {"stderr", "WARNING: proceeding, even though we could not create PATH aliases: denied\n"
                                      "Error: failed to load configured marketplace snapshot(s)\n\n"
                                      "Stack backtrace:\n   0: frame\n"}});
  auto list = list_host_plugins(*context_);
  ASSERT_FALSE(list);
  // The error line moves to the front and the rest keeps its order, including the blank line
  // before the backtrace; only the line break at the end is dropped.
  EXPECT_EQ(list.error(),
            "Error: failed to load configured marketplace snapshot(s)\n"
            "WARNING: proceeding, even though we could not create PATH aliases: denied\n\nStack backtrace:\n   0: frame");
}

TEST_F(PluginCommands, HostThatCannotStartGivesTheRunnerMessage) {
  // A file that is there but is no program the system starts (no execute permission).
  const fs::path not_a_program = data_ / "codex";
  test::write_file(not_a_program, "not a program");
  // With no execute bit set, the system refuses the start with EACCES, which is the 13 in the
  // expected message.
  fs::permissions(not_a_program, fs::perms::owner_read | fs::perms::owner_write);
  context_ = test::make_context(not_a_program, data_ / "data");
  auto list = list_host_plugins(*context_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "Cannot start " + not_a_program.string() + ": Permission denied (os error 13)");
}

// The program start-up found is gone (the desktop app updated into a new version folder, or was
// removed): the host is looked for again as start-up looks, and used where it is now; with none
// anywhere, the list fails as for a host never found, starting nothing.
TEST_F(PluginCommands, AHostProgramGoneSinceStartUpIsLookedForAgain) {
  const fs::path bin = data_ / "bin";
  fs::create_directories(bin);
  // The search path is this one folder, still empty, so a host program installed on the machine
  // cannot be found by accident.
  test::EnvGuard path("PATH", bin.string());
  // With this variable unset there are no desktop folders to search either.
  test::EnvGuard local_app_data("LOCALAPPDATA", std::nullopt);
  // The "old-version" folder is never created, so the program the context remembers is already
  // gone at the first call.
  context_ = test::make_context(data_ / "old-version" / "codex", data_ / "data");

  auto missing = list_host_plugins(*context_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), HOST_NOT_FOUND_MESSAGE);
  EXPECT_TRUE(host_.commands().empty());

  fs::create_symlink(StandInHost::program(), bin / "codex");
  // The same context is used again: the failed search before must not be remembered as a final
  // answer.
  auto list = list_host_plugins(*context_);
  ASSERT_TRUE(list) << list.error();
  // This has to be fatal, since the next line indexes into the log. A single command also means
  // that the new search itself started nothing.
  ASSERT_EQ(host_.commands().size(), 1u);
  EXPECT_EQ(host_.commands()[0][1], "list");
}

TEST_F(PluginCommands, RunHostCommandFramesTheArguments) {
  // The caller gives only the words in the middle; "plugin" is put before them and "--json" after
  // them, as the log shows below.
  auto reply = run_host_command(StandInHost::program(), {"marketplace", "add", package().string()});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(member(*reply, "marketplaceName"), "corvane-ledger-lens");
  EXPECT_EQ(host_.commands(), (Commands{register_command()}));
}

TEST_F(PluginCommands, AddHostPluginAddsBySelector) {
  const HostCli host(StandInHost::program());
  Json no_selector = tool_;
  no_selector.erase("selector");
  auto missing = add_host_plugin(host, no_selector);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Missing selector");
  EXPECT_TRUE(host_.commands().empty());

  // The selector names a marketplace, so the folder is registered before the plugin is added from
  // it.
  ASSERT_TRUE(host.add_marketplace(package()));
  auto added = add_host_plugin(host, tool_);
  ASSERT_TRUE(added) << added.error();
  // The host's reply is passed back to the caller, who can read the installed version from it.
  EXPECT_EQ(member(*added, "version"), "1.4.0");
  EXPECT_EQ(host_.commands(), (Commands{register_command(), add_command()}));
}

// Removing goes by the selector too; the plugin leaves the list, its marketplace stays registered.
TEST_F(PluginCommands, RemovePluginRemovesBySelector) {
  const HostCli host(StandInHost::program());
  Json no_selector = tool_;
  no_selector.erase("selector");
  auto missing = host.remove_plugin(no_selector);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Missing selector");
  EXPECT_TRUE(host_.commands().empty());

  ASSERT_TRUE(host.add_marketplace(package()));
  ASSERT_TRUE(host.add_plugin(tool_));
  // Registering and adding were only preparation; clearing the log leaves the removal as the one
  // command to compare.
  host_.clear_log();
  auto removed = host.remove_plugin(tool_);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(host_.commands(), (Commands{{"plugin", "remove", "ledger-lens@corvane-ledger-lens", "--json"}}));
  auto list = host.list();
  ASSERT_TRUE(list);
  // The member is still there as an empty array, which is different from a reply that lacks it.
  EXPECT_EQ(member(*list, "installed"), Json::array());
  EXPECT_TRUE(host_.state()["marketplaces"].contains("corvane-ledger-lens"));
}

// The host names each marketplace it cannot load on a line of its own; everything else in the
// message (a warning first, a backtrace after) is no such line.
TEST(BrokenMarketplaces, ReadsEachNamedLineAndNothingElse) {
  // A name stands between backticks after "- ", then " at " and a path that ends at a colon
  // followed by a space. The colon in "C:\Users" has a backslash after it, so it does not end the
  // path. An entry may begin in the middle of a line after a space, but not directly after a
  // letter.
  struct Case {
    const char* what;
    std::string error;
    std::vector<std::pair<std::string, std::string>> found;
  } cases[] = {
      {"the host's whole message",
       "WARNING: proceeding, even though we could not create PATH aliases\n"
       "Error: failed to load configured marketplace snapshot(s):\n"
       "- `corvane-ledger-lens` at /d/packages/ledger-lens-1.4.0-0123456789ab: marketplace root does not contain a "
       "supported manifest\n"
       "- `other` at C:\\Users\\x\\p: marketplace root does not contain a supported manifest\r\n"
       "\nStack backtrace:\n   0: - `x` at nowhere\n",
       {{"corvane-ledger-lens", "/d/packages/ledger-lens-1.4.0-0123456789ab"}, {"other", "C:\\Users\\x\\p"}}},
      {"a path with spaces", "- `m` at /a b/c d: why", {{"m", "/a b/c d"}}},
      {"no path", "- `m` at : why", {}},
      {"no reason", "- `m` at /a/b", {}},
      {"no name", "- `` at /a: why", {}},
      {"unclosed name", "- `m at /a: why", {}},
      {"inside a word", "x- `m` at /a: why", {}},
      {"lines joined by spaces", "Error: failed: - `m` at /a: why - `n` at /b: why", {{"m", "/a"}, {"n", "/b"}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> found;
    for (const BrokenMarketplace& broken : broken_marketplaces(c.error)) found.emplace_back(broken.name, broken.root);
    // Compared as a list, so the entries must also come in the order of the text.
    EXPECT_EQ(found, c.found);
  }
}

// Every registered marketplace counts as in use, installed plugin or not: the host's own
// "plugin remove" leaves the marketplace registered, and the stand-in host does the same.
TEST_F(PluginCommands, RegisteredMarketplacesAreInUseWithoutAnInstalledPlugin) {
  const HostCli host(StandInHost::program());
  ASSERT_TRUE(install());
  ASSERT_TRUE(host.remove_plugin(tool_));
  auto list = host.list();
  ASSERT_TRUE(list) << list.error();
  // Read from the installed plugins alone, the answer would be that no folder is in use, although
  // the marketplace is still registered.
  EXPECT_TRUE(marketplace_roots(*list).empty());
  // Drops the commands of the preparation, so the log shows the one extra question that
  // `roots_in_use` asks the host.
  host_.clear_log();
  auto roots = roots_in_use(host, *list);
  ASSERT_TRUE(roots) << roots.error();
  EXPECT_EQ(*roots, std::vector<std::string>{fs::absolute(package()).string()});
  EXPECT_EQ(host_.commands(), (Commands{{"plugin", "marketplace", "list", "--json"}}));

  // Unsure what the host uses: no answer at all.
  host_.set_fault("marketplace list", {{"times", 1}, {"exitCode", 1}, {"stderr", "Error: cannot"}});
  // The plugin list handed in is still good, yet the call fails as a whole instead of answering
  // from that half.
  auto failed = roots_in_use(host, *list);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Error: cannot");
}

TEST(RegisteredMarketplaces, TakesTheSourceElseTheRootAndSkipsTheIncomplete) {
  const Json reply = Json::parse(R"({"marketplaces": [
      {"name": "a", "root": "/r/a", "marketplaceSource": {"sourceType": "local", "source": "/s/a"}},
      {"name": "b", "root": "/r/b"},
      {"name": "c"},
      {"root": "/r/d"},
      {"name": 5, "root": "/r/e"}]})");
  std::vector<std::pair<std::string, std::string>> found;
  for (const RegisteredMarketplace& marketplace : registered_marketplaces(reply))
    found.emplace_back(marketplace.name, marketplace.root);
  // "a" has both folders and its source wins; "b" has only a root, which is used. "c" has no
  // folder, one entry has no name and one has a number for a name, so these three are left out.
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{{"a", "/s/a"}, {"b", "/r/b"}}));
  // An object where the array belongs gives an empty answer, not an exception.
  EXPECT_TRUE(registered_marketplaces(Json::parse(R"({"marketplaces": {}})")).empty());
}

}  // namespace
}  // namespace corvane
