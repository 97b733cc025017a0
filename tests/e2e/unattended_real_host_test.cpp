// The unattended commands end to end: the built program run the way a deployment tool runs it,
// installing into the host's real command-line program with its home in a temporary folder, and
// read by its exit status and its lines. On this platform a parent sees only the low eight bits
// of a status: 1618 arrives as 82, 1603 as 67.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "core/clock.h"
#include "host/plugin_commands.h"
#include "platform/os.h"
#include "status/install_lock.h"
#include "support/fixtures.h"
#include "support/program.h"
#include "support/stand_in_host.h"
#include "util/json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 1618 is 6 × 256 + 82, so a parent reads 82. Exit statuses are compared with this value, while
// the JSON closing line still carries the full 1618.
constexpr int RETRY_LATER_LOW_BYTE = 1618 & 0xff;  // 82
// This text and the next are compared whole with what the program prints, so a change of wording
// there has to be made here too.
constexpr const char* INSTALLED = "Installed. Open a fresh local chat to use it.";
constexpr const char* ALREADY = "Already installed; existing source and enabled choice preserved.";

struct Finished {
  // Stays -1 when the run did not end in time. An exit status seen by a parent is never negative,
  // so it cannot match an expected one.
  int status = -1;
  std::string out;
  std::string err;
  // The final line of each tool ("ID: complete|failed: message"), as id → (status, message).
  std::vector<std::tuple<std::string, std::string, std::string>> finals() const {
    // A vector rather than a map, because the tests also check the order of the tools and that
    // none is reported twice.
    std::vector<std::tuple<std::string, std::string, std::string>> result;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("{")) continue;  // a JSON line
      // In "ledger-lens: complete: Done" the first separator is at 11 and the second at 21, so the
      // status is the 8 characters from 13 and the message starts at 23. Later colons stay in the
      // message. With no separator at all, first + 2 wraps round to 1, which does no harm because
      // both positions are tested before use.
      const auto first = line.find(": ");
      const auto second = line.find(": ", first + 2);
      if (first == std::string::npos || second == std::string::npos) continue;
      std::string status = line.substr(first + 2, second - first - 2);
      // Progress lines have the same shape as final ones, including those that start with "setup",
      // so they are told apart by the status alone.
      if (status == "working") continue;
      result.emplace_back(line.substr(0, first), status, line.substr(second + 2));
    }
    return result;
  }
};

// Gives each test its own temporary home, holding both setup's data folder and the host's home, so
// no test sees another's installs. Tests drive the program through run, or through start and
// finish when they must act while it is running, and then check the result from outside: through
// the host's own CLI and through the files in the data folder.
class Unattended : public testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so a machine without the host's CLI
  // gives one clear failure and not a string of odd ones.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(test::real_host_cli())) << "scripts/setup.sh installs the host's CLI";
    fs::create_directories(codex_home());
    const Json collection = test::demo_collection();
    // Both lists are filled in the same pass, so index i means the same tool in ids_, in
    // selectors_ and in the manifest's tools array. Several tests rely on that.
    for (const Json& tool : collection["tools"]) {
      ids_.push_back(tool["id"]);
      selectors_.push_back(tool["selector"]);
    }
  }

  fs::path data_dir() const { return home_ / "data"; }
  fs::path codex_home() const { return home_ / "codex"; }
  // Every run of the fixture gets these same values, so a later run finds what an earlier one
  // installed. The real host's folder comes first on PATH, ahead of any other codex in the system
  // folders.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"CORVANE_SETUP_HOME", data_dir().string()},
            {"CODEX_HOME", codex_home().string()},
            {"LOCALAPPDATA", std::nullopt},
            {"PATH", test::real_host_dir().string() + ":/usr/bin:/bin"}};
  }

  // Returns at once with the program running; the caller holds the process and has to pass it to
  // finish to get its output.
  std::unique_ptr<test::SetupProcess> start(std::vector<std::string> arguments) const {
    return std::make_unique<test::SetupProcess>(test::setup_executable(), std::move(arguments), env());
  }
  // Waits for the end before reading the two streams, so the texts are those of the whole run. A
  // timeout is recorded as a failure, but the output gathered so far is still returned and shows
  // up in the caller's messages.
  static Finished finish(test::SetupProcess& process) {
    Finished run;
    auto status = process.wait_exit(10min);
    EXPECT_TRUE(status) << "the run ends by itself";
    run.status = status.value_or(-1);
    run.out = process.stdout_text();
    run.err = process.stderr_text();
    return run;
  }
  // The temporary process object lives until the end of the full expression, so it is still there
  // while finish waits and reads.
  Finished run(std::vector<std::string> arguments) const { return finish(*start(std::move(arguments))); }

  Json host_list() const {
    // HostCli is called from the test itself and not from a started program, so the host's home
    // has to be set in this process too. Without it the list would come from the home of whoever
    // runs the tests.
    test::EnvGuard guard("CODEX_HOME", codex_home().string());
    auto list = HostCli(test::real_host_cli()).list();
    EXPECT_TRUE(list) << list.error();
    return list ? *list : Json();
  }
  // Returns a pointer into the caller's list, or null when the selector is not installed. The list
  // must outlive the pointer, which is why callers keep it in a named variable and never pass
  // host_list() directly.
  const Json* host_entry(const Json& list, const std::string& selector) const {
    for (const Json& entry : list["installed"])
      if (entry["pluginId"] == selector) return &entry;
    return nullptr;
  }
  void expect_every_tool_enabled() const {
    const Json list = host_list();
    for (const std::string& selector : selectors_) {
      const Json* entry = host_entry(list, selector);
      // An assertion in a helper leaves only the helper: the remaining tools are skipped, but the
      // calling test goes on.
      ASSERT_TRUE(entry) << selector;
      EXPECT_EQ((*entry)["enabled"], true) << selector;
    }
  }
  // Every record the program wrote is one whole JSON document.
  void expect_records_whole() const {
    for (const auto& entry : fs::directory_iterator(data_dir() / "transactions")) {
      const Json record = Json::parse(test::read_file(entry.path()), nullptr, false);
      ASSERT_TRUE(record.is_object()) << entry.path();
      // Only end states are accepted. A record left in a state between start and finish fails
      // here, even if its JSON is whole.
      EXPECT_TRUE(record["state"] == "installed" || record["state"] == "removed" || record["state"] == "failed")
          << record.dump();
    }
    const Json receipt = Json::parse(test::read_file(data_dir() / "receipt-corvane-tools.json"), nullptr, false);
    EXPECT_TRUE(receipt.is_object() && receipt["outcomes"].is_array()) << "receipt.json is whole";
  }

  test::TempDir home_;
  std::vector<std::string> ids_;
  std::vector<std::string> selectors_;
};

TEST_F(Unattended, InstallAllOnAFreshHomeThenAgainChangesNothing) {
  const Finished before = run({"--status"});
  // Status 2 is the answer "not all there", used the same way after an uninstall. The snapshot is
  // printed all the same, with each tool of the kit in it.
  EXPECT_EQ(before.status, 2) << "nothing installed yet is not detected";
  EXPECT_EQ(Json::parse(before.out)["tools"].size(), ids_.size());

  const Finished first = run({"--install", "all"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  std::vector<std::tuple<std::string, std::string, std::string>> expected;
  for (const std::string& id : ids_) expected.emplace_back(id, "complete", INSTALLED);
  // Whole lists are compared, so a missing tool, an extra one, a repeat or a changed order fails
  // as surely as a wrong message.
  EXPECT_EQ(first.finals(), expected) << "one final line per tool, in manifest order";
  expect_every_tool_enabled();
  EXPECT_EQ(run({"--status"}).status, 0);

  // Names taken between the two installs; the same list after the second one shows that it started
  // no transaction.
  const auto records = test::names_in(data_dir() / "transactions");
  EXPECT_EQ(records.size(), ids_.size());
  const Finished second = run({"--install", "all", "--json"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  std::istringstream lines(second.out);
  std::vector<std::string> all_lines;
  for (std::string line; std::getline(lines, line);) all_lines.push_back(line);
  ASSERT_FALSE(all_lines.empty());
  // The last line closes the run.
  const Json closing = Json::parse(all_lines.back());
  all_lines.pop_back();
  EXPECT_EQ(closing["exitCode"], 0);
  EXPECT_EQ(closing["reason"], "done");
  EXPECT_EQ(closing["summary"]["complete"], ids_.size());
  EXPECT_EQ(closing["summary"]["failed"], 0);
  std::size_t finals = 0;
  for (const std::string& line : all_lines) {
    const Json event = Json::parse(line);  // every line is one JSON object
    // Fixes the size of an event, so adding a member to the JSON lines is a visible change for
    // whoever reads them and must be made here as well.
    ASSERT_EQ(event.size(), 5u) << line;
    EXPECT_TRUE(event["reason"].is_string()) << line;
    if (event["status"] == "working") continue;
    EXPECT_EQ(event["status"], "complete") << line;
    EXPECT_EQ(event["reason"], "already-installed") << line;
    EXPECT_EQ(event["message"], ALREADY) << line;
    ++finals;
  }
  // The loop alone would pass if a tool had no final line, or if only progress lines were printed;
  // the count closes that gap.
  EXPECT_EQ(finals, ids_.size());
  EXPECT_EQ(test::names_in(data_dir() / "transactions"), records) << "no new transaction record";

  // Each run left its log: the command line, every line it printed, the exit code.
  const auto logs = test::names_in(data_dir() / "logs");
  ASSERT_EQ(logs.size(), 4u) << "two --status runs and two installs";
  // The last name is taken to be the newest log, so this check depends on log names sorting in the
  // order of the runs.
  const std::string second_log = test::read_file(data_dir() / "logs" / logs.back());
  EXPECT_TRUE(second_log.starts_with("Command line: \"" + test::setup_executable().string() +
                                     "\" --install all --json\n"))
      << second_log;
  // The log must end with exactly the printed text and then the exit code, so no line may be
  // missing from it, changed or written in between.
  EXPECT_TRUE(second_log.ends_with(second.out + "Exit code: 0\n")) << second_log;
}

// After a complete run setup keeps its own copy, which answers "--status" with the kit gone.
TEST_F(Unattended, TheKeptCopyDetectsTheKitWithoutTheKitFolder) {
  test::TempDir kit;
  test::copy_demo_kit(kit.path());
  // The program is started from the copied kit and not through the fixture's start, because this
  // kit folder is deleted below and the shared one must stay.
  auto install = std::make_unique<test::SetupProcess>(test::setup_executable(kit.path()),
                                                      std::vector<std::string>{"--install", "all"}, env());
  ASSERT_EQ(finish(*install).status, 0);
  const fs::path kept = data_dir() / "setup" / "corvane-tools" / "corvane-setup";
  ASSERT_TRUE(fs::exists(kept));
  // Compared while the kit still exists; after the next line there is nothing left to compare the
  // kept manifest with.
  EXPECT_EQ(test::read_file(kept.parent_path() / "collection.json"), test::read_file(kit / "collection.json"));
  fs::remove_all(kit.path());

  test::SetupProcess everything(kept, {"--status"}, env());
  ASSERT_EQ(everything.wait_exit(2min), 0) << everything.stderr_text();
  // All tools are still listed, so the kept copy must be reading its own manifest: the folder it
  // was installed from is gone.
  EXPECT_EQ(Json::parse(everything.stdout_text())["tools"].size(), ids_.size());

  // Only the named tools, with the directory tool; one that is missing makes it "not detected".
  test::SetupProcess one(kept, {"--status", ids_[1], "--json"}, env());
  ASSERT_EQ(one.wait_exit(2min), 0) << one.stderr_text();
  std::istringstream lines(one.stdout_text());
  std::string snapshot_line, closing_line;
  std::getline(lines, snapshot_line);
  std::getline(lines, closing_line);
  std::vector<std::string> named;
  const Json snapshot = Json::parse(snapshot_line);
  for (const Json& tool : snapshot["tools"]) named.push_back(tool["id"]);
  // Only one id was asked for, yet corvane-tools is listed too and comes first.
  EXPECT_EQ(named, (std::vector<std::string>{"corvane-tools", ids_[1]}));
  EXPECT_EQ(Json::parse(closing_line)["exitCode"], 0);

  test::EnvGuard guard("CODEX_HOME", codex_home().string());
  // Removed through the host's CLI, behind setup's back, so the next answer is right only if the
  // status comes from the host and not from setup's own records.
  ASSERT_TRUE(HostCli(test::real_host_cli()).remove_plugin(test::demo_collection()["tools"][2]));
  test::SetupProcess missing(kept, {"--status", ids_[1] + "," + ids_[2]}, env());
  EXPECT_EQ(missing.wait_exit(2min), 2);
  // The same removed tool is still missing, but it is not named here. Together with the run above
  // this shows that only the named tools decide between 2 and 0.
  test::SetupProcess others(kept, {"--status", ids_[1] + "," + ids_[3]}, env());
  EXPECT_EQ(others.wait_exit(2min), 0) << "the removed tool was not named";
}

// Everything the install put in the host and the data folder goes again; records stay.
TEST_F(Unattended, UninstallAllAfterInstallAllLeavesNothingOfTheKit) {
  ASSERT_EQ(run({"--install", "all"}).status, 0);
  const Finished removed = run({"--uninstall", "all", "--json"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  std::map<std::string, std::string> reasons;
  std::istringstream lines(removed.out);
  std::string last_line;
  // The step copies each line before the next one is read, and it also runs after a continue. So
  // last_line holds the closing line once the loop's own variable is gone.
  for (std::string line; std::getline(lines, line); last_line = line) {
    const Json event = Json::parse(line);
    if (event.contains("exitCode")) continue;  // the closing line
    // Keyed by id, so a tool's last final line wins, and the map's size is the number of different
    // tools that reached an end.
    if (event["status"] != "working") reasons[event["id"]] = event["reason"];
  }
  EXPECT_EQ(Json::parse(last_line)["exitCode"], 0) << "the closing line comes last";
  EXPECT_EQ(reasons.size(), ids_.size());
  for (const auto& [id, reason] : reasons) EXPECT_EQ(reason, "removed") << id;

  const Json list = host_list();
  for (const std::string& selector : selectors_) EXPECT_FALSE(host_entry(list, selector)) << selector;
  {
    test::EnvGuard guard("CODEX_HOME", codex_home().string());
    const Json collection = test::demo_collection();  // kept: the loop walks a member of it
    for (const Json& tool : collection["tools"]) {
      // The selector is the id, one separator character and the marketplace name. For an id of 11
      // characters the name starts at index 12.
      const std::string market = tool["selector"].get<std::string>().substr(tool["id"].get<std::string>().size() + 1);
      // Removal serves as the probe: it can succeed only for a marketplace that is still
      // registered, so a failure is the wanted result here.
      EXPECT_FALSE(HostCli(test::real_host_cli()).remove_marketplace(market)) << market << " is still registered";
    }
  }
  EXPECT_TRUE(test::names_in(data_dir() / "packages").empty());
  std::size_t removals = 0;
  for (const auto& entry : fs::directory_iterator(data_dir() / "transactions")) {
    const Json record = Json::parse(test::read_file(entry.path()));
    // The records of the installs stay in the same folder and are passed over; the count after the
    // loop then asks for one removal per tool.
    if (record["kind"] != "remove") continue;
    EXPECT_EQ(record["state"], "removed") << record.dump();
    ++removals;
  }
  EXPECT_EQ(removals, ids_.size());
  EXPECT_EQ(run({"--status"}).status, 2);

  // A second uninstall finds nothing to do and must still end with 0, so a deployment tool can
  // repeat the command freely.
  const Finished again = run({"--uninstall", "all"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  std::vector<std::tuple<std::string, std::string, std::string>> expected;
  // The expected order is the manifest's, except that corvane-tools is held back and put at the
  // end: it is the last one to be handled.
  for (const std::string& id : ids_)
    if (id != "corvane-tools") expected.emplace_back(id, "complete", "Not installed; nothing to remove.");
  expected.emplace_back("corvane-tools", "complete", "Not installed; nothing to remove.");
  EXPECT_EQ(again.finals(), expected);
}

// One tool goes; the others stay installed and enabled, and a plugin another marketplace
// installed under the same selector is left alone.
TEST_F(Unattended, UninstallOneLeavesTheOthersAndForeignInstallsAlone) {
  ASSERT_EQ(run({"--install", "all"}).status, 0);
  const std::string gone = ids_[1], foreign_id = ids_[2];
  // The other tool is put back from a copy outside the data folder, as a person might by hand.
  test::TempDir elsewhere;
  test::copy_demo_kit(elsewhere.path());
  {
    test::EnvGuard guard("CODEX_HOME", codex_home().string());
    const HostCli host(test::real_host_cli());
    const Json listed = host_list();
    const Json* entry = host_entry(listed, selectors_[2]);
    ASSERT_TRUE(entry);
    // Setup's marketplace is dropped, then one is added from the outside copy and the plugin is
    // installed from it. The selector stays the same and only the source differs, so setup cannot
    // tell the two apart by the selector.
    ASSERT_TRUE(host.remove_marketplace((*entry)["marketplaceName"].get<std::string>()));
    ASSERT_TRUE(host.add_marketplace(elsewhere / foreign_id));
    ASSERT_TRUE(host.add_plugin(test::demo_collection()["tools"][2]));
  }
  // Taken after the swap, so the comparison further down is with the foreign install and not with
  // the one setup made.
  const Json before = host_list();

  const Finished one = run({"--uninstall", gone + "," + foreign_id});
  // Leaving a foreign install alone is not a failure: the run ends with 0 and says so in that
  // tool's final line.
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  const auto finals = one.finals();
  ASSERT_EQ(finals.size(), 2u);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix test
  // and the rest of the message is free to vary.
  EXPECT_EQ(std::get<2>(finals[0]).rfind("Removed from the host.", 0), 0u) << std::get<2>(finals[0]);
  EXPECT_EQ(std::get<2>(finals[1]).rfind("Installed from a marketplace that is not this setup's", 0), 0u)
      << std::get<2>(finals[1]);

  const Json after = host_list();
  EXPECT_FALSE(host_entry(after, selectors_[1]));
  for (std::size_t i = 0; i < selectors_.size(); ++i) {
    // Only the uninstalled tool is skipped. Index 2, the foreign install, stays in the loop and
    // must be the same entry as before in every member.
    if (i == 1) continue;
    const Json* entry = host_entry(after, selectors_[i]);
    ASSERT_TRUE(entry) << selectors_[i];
    EXPECT_EQ((*entry)["enabled"], true) << selectors_[i];
    EXPECT_EQ(*entry, *host_entry(before, selectors_[i])) << "untouched";
  }
  // One tool of the kit is gone, so the status of the whole kit is 2, although the ten others are
  // in place.
  EXPECT_EQ(run({"--status"}).status, 2);
}

TEST_F(Unattended, ALockOfALiveProcessFailsTheAffectedToolsWithTheRetryCode) {
  // One tool in place first: it is preserved, the rest need the lock.
  ASSERT_EQ(run({"--install", ids_[1]}).status, 0);
  const Json list_before = host_list();
  const auto records_before = test::names_in(data_dir() / "transactions");
  // Taken now by this test process, which was running before: a lock its writer still holds.
  const std::string lock = lock_record_text(static_cast<std::uint32_t>(::getpid()), unix_now());
  test::write_file(data_dir() / LOCK_RECORD_FILE_NAME, lock);

  // Asked not to wait, the run ends at once with the lock left as it is.
  const Finished locked = run({"--install", "all", "--lock-wait", "0"});
  EXPECT_EQ(locked.status, RETRY_LATER_LOW_BYTE) << locked.out << locked.err;
  EXPECT_EQ(locked.out.find("Waiting for another setup to finish…"), std::string::npos);
  for (const auto& [id, status, message] : locked.finals()) {
    // A tool that is already in place needs no change in the host, so it ends complete even while
    // another holds the lock. The exit status still reports the retry, because the others failed.
    const bool in_place = id == ids_[1] || id == "corvane-tools";
    EXPECT_EQ(status, in_place ? "complete" : "failed") << id;
    EXPECT_EQ(message, in_place ? ALREADY : LOCK_HELD_MESSAGE) << id;
  }
  // The loop above checks just the lines it finds, so the count makes sure that no tool was left
  // out of the report.
  EXPECT_EQ(locked.finals().size(), ids_.size());
  EXPECT_EQ(host_list(), list_before) << "nothing of theirs changed in the host";
  EXPECT_EQ(test::names_in(data_dir() / "transactions"), records_before);
  // Compared byte for byte, so rewriting the lock with the same meaning would fail as well.
  EXPECT_EQ(test::read_file(data_dir() / LOCK_RECORD_FILE_NAME), lock) << "someone else's lock is left alone";

  // Its writer is alive, so recovery refuses, and the report names the holder.
  const Finished recover = run({"--recover"});
  // Recovery is for locks whose writer has ended. Here it must end with 1, and the runs further
  // down still find the lock in place.
  EXPECT_EQ(recover.status, 1);
  EXPECT_EQ(recover.err, "The previous setup process is still running. Close it before recovery.\n");
  const Finished report = run({"--report"});
  EXPECT_EQ(report.status, 0);
  EXPECT_NE(report.out.find("Installation lock: present"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("writer " + std::to_string(::getpid()) + " is running"), std::string::npos) << report.out;

  // A short wait runs out: the tools fail as before, after saying they waited.
  const Finished short_wait = run({"--install", "all", "--lock-wait", "1", "--json"});
  EXPECT_EQ(short_wait.status, RETRY_LATER_LOW_BYTE) << short_wait.out;
  // The fragment matches because the members are printed in byte order, with message directly
  // before reason. Another order would break the search, though the JSON would mean the same.
  EXPECT_NE(short_wait.out.find(R"("message":"Waiting for another setup to finish…","reason":"waiting")"),
            std::string::npos)
      << short_wait.out;
  EXPECT_NE(short_wait.out.find(R"({"exitCode":1618,"reason":"retry-later","summary":)"), std::string::npos);

  // The default wait outlasts a holder that lets go: every tool ends complete.
  auto waiting = start({"--install", "all"});
  // Gives the program time to start and meet the lock. If the lock went too early, the run would
  // never wait, and the check for the waiting line below would show it.
  std::this_thread::sleep_for(1500ms);
  fs::remove(data_dir() / LOCK_RECORD_FILE_NAME);
  const Finished waited = finish(*waiting);
  EXPECT_EQ(waited.status, 0) << waited.out << waited.err;
  EXPECT_NE(waited.out.find(": working: Waiting for another setup to finish…"), std::string::npos) << waited.out;
  expect_every_tool_enabled();
}

TEST_F(Unattended, KilledMidRunThenTheNextInstallRecoversTheLockItself) {
  // Nothing left behind: recovery is a harmless first step.
  const Finished clean = run({"--recover"});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out, "Nothing to recover.\n");

  auto process = start({"--install", "all"});
  // Wait for a tool's host phase (the lock file appears), then kill it there.
  const fs::path lock = data_dir() / LOCK_RECORD_FILE_NAME;
  // The moment matters: killed before the lock is taken, the run would leave nothing to recover,
  // and killed after its release, nothing to set aside.
  ASSERT_TRUE(test::kill_in_host_phase(*process, lock));
  // A process ended by a signal is reported as 128 plus the signal's number, here 128 + 9 = 137,
  // so a run that ended by itself cannot pass for a killed one.
  ASSERT_EQ(process->wait_exit(1min), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(lock)) << "the killed run never released its lock";
  // Read before the next install, which takes the lock away; this text is what the saved recovery
  // record is compared with.
  const std::string left_behind = test::read_file(lock);
  EXPECT_EQ(Json::parse(left_behind)["pid"], process->pid());

  const Finished again = run({"--install", "all"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  // The notice must be the very first output, which places the recovery ahead of the work on any
  // tool.
  EXPECT_TRUE(again.out.starts_with(
      "setup: working: The installation lock of a setup that has ended was set aside; the lock and the host state "
      "were saved in the data directory.\n"))
      << again.out;
  EXPECT_FALSE(fs::exists(lock));
  const auto records = test::names_in(data_dir() / "recovery");
  ASSERT_EQ(records.size(), 1u);
  // Both sides are parsed first, so layout does not matter, only that the old lock was kept with
  // all its members.
  EXPECT_EQ(Json::parse(test::read_file(data_dir() / "recovery" / records[0]))["previousLock"], Json::parse(left_behind));
  // This includes the tool whose host phase was cut short, so the second run has to finish or redo
  // what the killed one left.
  expect_every_tool_enabled();
  EXPECT_EQ(run({"--status"}).status, 0);
}

TEST_F(Unattended, TwoRunsAndAPageInstallAtOnceAllFinishWithEveryToolInstalled) {
  // The page waits for the lock 30 s, the unattended runs two minutes, and a job holds the lock
  // from its first host command to its last: the page's job goes first, so no wait depends on
  // how fast a loaded machine installs the kit. The runs start as soon as it holds the lock.
  auto served = test::start_served(test::demo_kit_dir(), env());
  ASSERT_TRUE(served.process);
  // The answer arrives while the job is still working, so a 200 says only that the job was
  // accepted. The loop below finds out when it holds the lock.
  const auto answer = test::http_exchange(
      served.address.port, test::page_request(served.address, "POST", "install", Json{{"ids", ids_}}.dump()));
  ASSERT_EQ(answer.status, 200) << answer.body;
  for (;;) {
    // A lock file that is missing or only half written does not parse, and the loop simply looks
    // again.
    const auto record = parse_json(os::read_file(data_dir() / LOCK_RECORD_FILE_NAME).value_or(""));
    // The id must be that of the page's process; this proves that its job holds the lock before
    // the other two runs begin.
    if (record && (*record)["pid"] == served.process->pid()) break;
    if (fs::exists(data_dir() / "receipt.json")) break;  // done already
    std::this_thread::sleep_for(5ms);
  }
  auto one = start({"--install", "all"});
  // Both are started before either is waited for, so all three compete for the same lock and data
  // folder.
  auto two = start({"--install", "all", "--json"});

  // Each waits for the others' host phases and finds what they installed: nobody fails, nobody
  // needs a retry.
  std::vector<Finished> runs{finish(*one), finish(*two)};
  for (;;) {
    const Json state = Json::parse(
        test::http_exchange(served.address.port, test::page_request(served.address, "GET", "state")).body, nullptr,
        false);
    ASSERT_TRUE(state.is_object());
    // Not busy is not enough by itself, since a page that has never had a job says the same. The
    // job must also say that it is complete.
    if (state["busy"] == false && state["job"]["complete"] == true) {
      for (const Json& event : state["job"]["events"]) EXPECT_NE(event["status"], "failed") << event.dump();
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  for (const Finished& finished : runs) {
    EXPECT_EQ(finished.status, 0) << finished.out << finished.err;
    // Run one prints plain lines and run two JSON, so both spellings of a failure are searched for
    // in each. The closing summary's "failed":0 and "0 failed" match neither of them.
    EXPECT_EQ(finished.out.find("failed: "), std::string::npos) << finished.out;
    EXPECT_EQ(finished.out.find(R"("status":"failed")"), std::string::npos) << finished.out;
  }
  // 11 is the number of tools in the demo kit, so this line changes with the kit. The line break
  // is a separate ordinary string, because a raw string would take the backslash as it stands.
  EXPECT_TRUE(runs[1].out.ends_with(
      R"({"exitCode":0,"reason":"done","summary":{"complete":11,"failed":0,"failures":[],"message":"11 complete, 0 failed"}})" "\n"))
      << runs[1].out;

  expect_every_tool_enabled();
  expect_records_whole();
  EXPECT_FALSE(fs::exists(data_dir() / LOCK_RECORD_FILE_NAME));
  EXPECT_EQ(run({"--status"}).status, 0);
}

// Lines printed with no standard handles at all still reach the log, with the exit code.
TEST_F(Unattended, ARunWithoutStandardHandlesLeavesItsLog) {
  // The folder does not exist yet and has a space in its name, so the run has to create it and
  // take the path as one argument.
  const fs::path log = home_ / "chosen logs" / "install.log";
  // The first argument after the script becomes $0, the program, and the rest become "$@". The
  // shell closes descriptors 0, 1 and 2 and is then replaced by the program, so the exit status is
  // the program's own. A file opened later takes the lowest free number and could become 1, the
  // one that standard output is written to.
  test::SetupProcess process("/bin/sh",
                             {"-c", R"(exec "$0" "$@" <&- >&- 2>&-)", test::setup_executable().string(), "--install",
                              ids_[1], "--log", log.string()},
                             env());
  ASSERT_EQ(process.wait_exit(5min), 0);
  const std::string text = test::read_file(log);
  EXPECT_TRUE(text.starts_with("Command line: ")) << text;
  EXPECT_NE(text.find(ids_[1] + ": complete: " + INSTALLED + "\n"), std::string::npos) << text;
  // The constant is turned into a string first, because two plain character pointers cannot be
  // joined with a plus sign.
  EXPECT_NE(text.find("corvane-tools: complete: " + std::string(INSTALLED) + "\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\nExit code: 0\n")) << text;
  EXPECT_FALSE(fs::exists(data_dir() / "logs")) << "--log names the only log";
  EXPECT_TRUE(fs::exists(data_dir() / "setup" / "corvane-tools" / "corvane-setup"))
      << "a tool of the kit is in the host: its uninstall path is kept";
  // Nothing meant for standard output landed in a file the run opened.
  EXPECT_TRUE(Json::parse(test::read_file(data_dir() / "receipt-corvane-tools.json"), nullptr, false).is_object());
}

// A mistyped or unknown switch ends with the usage text and exit 64, before anything starts: no
// page address (so no listener), no data directory, no host command.
TEST(UnattendedRefusals, UnknownSwitchesNeverStartThePage) {
  test::StandInHost host;
  test::TempDir bin;
  test::TempDir home;
  fs::create_symlink(test::StandInHost::program(), bin / "codex");
  // Covers wrong case, an equals sign, a single dash, slash forms, and known switches in a
  // combination that is not allowed, such as --lock-wait with --status.
  const std::vector<std::vector<std::string>> lines = {
      {"--bogus"},         {"--Install", "all"},       {"/S", "all"},       {"--silent"},
      {"--uninstall-everything"}, {"--install=all"},   {"-install", "all"}, {"--serve", "/quiet"},
      {"--install", "all", "--force"}, {"--status", "--lock-wait", "3"},
  };
  for (const auto& arguments : lines) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    // Cleared for each line, so a command in the log can belong only to the run under test.
    host.clear_log();
    test::SetupProcess process(test::setup_executable(), arguments,
                               {{"CORVANE_SETUP_HOME", (home / "data").string()},
                                {"LOCALAPPDATA", std::nullopt},
                                {"PATH", bin.path().string()}});
    ASSERT_EQ(process.wait_exit(1min), 64);
    const std::string err = process.stderr_text();
    // The leading line break asks for some text before the usage, so the run must first say what
    // was wrong.
    EXPECT_NE(err.find("\nUsage: corvane-setup"), std::string::npos) << err;
    EXPECT_EQ(process.stdout_text(), "") << "no page address";
    EXPECT_TRUE(host.commands().empty());
    // Only the run's log: a deployment tool keeps no standard error.
    ASSERT_EQ(test::names_in(home / "data"), std::vector<std::string>{"logs"});
    const std::vector<std::string> logs = test::names_in(home / "data" / "logs");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].ends_with("-usage.log")) << logs[0];
    const std::string log = test::read_file(home / "data" / "logs" / logs[0]);
    EXPECT_NE(log.find("\nUsage: corvane-setup"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("\nExit code: 64\n")) << log;
    // The next line expects a folder with exactly one log, so whatever this run left has to go.
    fs::remove_all(home / "data");
  }
  for (const char* help : {"/?", "-h", "--help"}) {
    // Asking for help is not a mistake: the same usage text goes to standard output, with status 0
    // and nothing on standard error.
    test::SetupProcess process(test::setup_executable(), {help}, {{"PATH", bin.path().string()}});
    ASSERT_EQ(process.wait_exit(1min), 0) << help;
    EXPECT_TRUE(process.stdout_text().starts_with("Usage: corvane-setup")) << help;
    EXPECT_EQ(process.stderr_text(), "") << help;
  }
}

// With --json, a run that ends before its work is one JSON line on standard output.
TEST(UnattendedRefusals, JsonRunsEndWithOneClosingLine) {
  test::TempDir home;
  test::TempDir tampered;
  test::copy_demo_kit(tampered.path());
  // The manifest is still valid JSON but has none of the kit's content, so the run fails at its
  // start, before it looks at the host: the reason is start-failed and not host-missing, though
  // PATH has no host either.
  test::write_file(tampered / "collection.json", "{}");
  struct Case {
    std::vector<std::string> arguments;
    fs::path kit;
    int status;
    std::string reason;
  } cases[] = {
      {{"--install", "all", "--json", "--bogus"}, test::demo_kit_dir(), 64, "usage"},
      {{"--json", "--install", "nope"}, test::demo_kit_dir(), 64, "usage"},
      {{"--json"}, test::demo_kit_dir(), 64, "usage"},
      {{"--install", "all", "--json"}, tampered.path(), 1, "start-failed"},
      {{"--install", "all", "--json"}, test::demo_kit_dir(), 3, "host-missing"},  // no host on PATH
  };
  // The cases share one data folder that is not emptied between them, so none of the results may
  // depend on what an earlier run left there.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    test::SetupProcess process(test::setup_executable(c.kit), c.arguments,
                               {{"CORVANE_SETUP_HOME", (home / "data").string()},
                                {"LOCALAPPDATA", std::nullopt},
                                {"PATH", "/nonexistent"}});
    ASSERT_EQ(process.wait_exit(1min), c.status);
    const std::string out = process.stdout_text();
    ASSERT_TRUE(out.ends_with("\n"));
    // The first line break is also the last character, so there is exactly one line. The check
    // before it makes sure that the output is not empty.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
    const Json closing = Json::parse(out);
    // Here the status fits into eight bits, so the number in the JSON and the one the parent sees
    // are the same.
    EXPECT_EQ(closing["exitCode"], c.status);
    EXPECT_EQ(closing["reason"], c.reason);
    EXPECT_TRUE(closing["summary"]["message"].is_string());
    // Even the usage errors stay off standard error with --json, so a caller has to read only one
    // stream.
    EXPECT_EQ(process.stderr_text(), "");
  }
}

// Bad input ends before any host command: the stand-in host logs every command it receives.
TEST(UnattendedRefusals, BadInputEndsBeforeAnyHostCommand) {
  test::StandInHost host;
  test::TempDir bin;
  test::TempDir home;
  fs::create_symlink(test::StandInHost::program(), bin / "codex");
  test::TempDir tampered;
  test::copy_demo_kit(tampered.path());
  {
    Json manifest = Json::parse(test::read_file(tampered / "collection.json"));
    // Only a display name changes and the file remains a well-formed manifest, so nothing but the
    // integrity check can notice the difference.
    manifest["tools"][0]["name"] = "Changed";
    test::write_file(tampered / "collection.json", manifest.dump(2));
  }
  // A plain file where a folder is needed: "a-file/data" can never be created below it, which
  // makes the data folder fail in the last two cases.
  test::write_file(home / "a-file", "");
  // Holds a single valid id. Joined with ",nope" it shows that one unknown name stops the whole
  // run, and the known tool is not installed either.
  const std::string ids = test::demo_collection()["tools"][1]["id"];

  struct Case {
    std::vector<std::string> arguments;
    fs::path kit;
    std::string setup_home;  // relative to `home`
    std::string path;
    int status;
    // The exact text expected on standard error ahead of any usage text. Left empty, it means that
    // the message comes from the operating system and is only checked for its "(os error" mark.
    std::string message;
  } cases[] = {
      {{"--install", "no-such-tool"}, test::demo_kit_dir(), "data", bin.path(), 64, "Unknown tool id: no-such-tool"},
      {{"--install", ids + ",nope"}, test::demo_kit_dir(), "data", bin.path(), 64, "Unknown tool id: nope"},
      {{"--uninstall", "ledger-lens,nope"}, test::demo_kit_dir(), "data", bin.path(), 64, "Unknown tool id: nope"},
      {{"--uninstall", "corvane-tools"}, test::demo_kit_dir(), "data", bin.path(), 64,
       "corvane-tools is removed only with --uninstall all"},
      {{"--install"}, test::demo_kit_dir(), "data", bin.path(), 64,
       "--install needs \"all\" or a comma-separated list of tool ids"},
      {{"--status", "--recover"}, test::demo_kit_dir(), "data", bin.path(), 64,
       "Give only one of --install, --uninstall, --repair, --status, --recover and --report (found --status and --recover)"},
      {{"--install", "all"}, tampered.path(), "data", bin.path(), 1,
       "Collection manifest integrity check failed. Download a complete original kit."},
      {{"--install", "all"}, test::demo_kit_dir(), "data", "/nonexistent", 3, HOST_NOT_FOUND_MESSAGE},
      {{"--install", "all"}, test::demo_kit_dir(), "a-file/data", bin.path(), 1, ""},
      {{"--status"}, test::demo_kit_dir(), "a-file/data", bin.path(), 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments) + " in " + c.kit.string());
    host.clear_log();
    const fs::path data = home / c.setup_home;
    test::SetupProcess process(test::setup_executable(c.kit), c.arguments,
                               {{"CORVANE_SETUP_HOME", data.string()}, {"LOCALAPPDATA", std::nullopt}, {"PATH", c.path}});
    ASSERT_EQ(process.wait_exit(2min), c.status);
    // When there is no usage text, find gives npos and substr then returns everything, so the same
    // comparison covers runs that print just the message.
    const std::string err = process.stderr_text();
    // A malformed line is followed by the usage text.
    if (!c.message.empty()) EXPECT_EQ(err.substr(0, err.find("Usage: corvane-setup")), c.message + "\n");
    else EXPECT_NE(err.find("(os error"), std::string::npos) << err;
    EXPECT_EQ(process.stdout_text(), "");
    EXPECT_TRUE(host.commands().empty()) << "no host command ran";
    // Only a usage error promises to leave nothing but its log. The folder is removed so that the
    // next such case starts empty; the other cases are not cleaned up, so usage cases belong ahead
    // of them in the table.
    if (c.status == 64) {
      EXPECT_EQ(test::names_in(data), std::vector<std::string>{"logs"}) << "nothing but the run's log was created";
      fs::remove_all(data);
    }
  }
}

}  // namespace
}  // namespace corvane
