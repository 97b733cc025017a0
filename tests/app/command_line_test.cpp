/*
 * Pins down what parse_command_line accepts, the exact message for what it refuses, and the
 * command lines that usage_text must contain. Two tables carry most of the rules, one row per
 * command line; the smaller tests cover help, purge, the log path and the lock wait. The tests
 * share no state, and every row is parsed afresh. A result is checked for success or failure
 * before its value or error is read, except in one short purge check.
 */
#include "app/command_line.h"
#include "install/remove_job.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The one table of what a well-formed line asks for. Without a command every argument that is
// no switch is ignored and the page starts.
TEST(CommandLine, WellFormedLinesAndTheModeTheyAskFor) {
  // Compares five fields for every row, those a command should leave alone included, so an option
  // that spills into another field is noticed.
  struct Case {
    std::vector<std::string> arguments;
    RunMode mode;
    // Null stands for "no job" and is compared as an empty string; in these rows only the job mode
    // has a name here.
    const char* job;  // the job kind's name, for a job
    // True only for the single word "all" after a job command, and the id list is then empty. A
    // bare --status names no tools either, yet leaves this false.
    bool all;
    // Ids keep the order and the repeats of the line: "b,a,b" stays three entries, so removing
    // duplicates is not the parser's work.
    std::vector<std::string> ids;
    // The switch counts before the command as well as after it.
    bool json;
  } cases[] = {
      {{}, RunMode::page, nullptr, false, {}, false},
      {{"--serve"}, RunMode::page, nullptr, false, {}, false},
      {{"--url", "x"}, RunMode::page, nullptr, false, {}, false},
      {{"x", "--serve"}, RunMode::page, nullptr, false, {}, false},
      {{"all"}, RunMode::page, nullptr, false, {}, false},
      {{"C:relative"}, RunMode::page, nullptr, false, {}, false},
      {{"--install", "all"}, RunMode::job, "install", true, {}, false},
      {{"--json", "--install", "all"}, RunMode::job, "install", true, {}, true},
      {{"--install", "a"}, RunMode::job, "install", false, {"a"}, false},
      {{"--install", "b,a,b"}, RunMode::job, "install", false, {"b", "a", "b"}, false},
      // "all" is a keyword only on its own; inside a list it is an id (and unknown to the kit).
      {{"--install", "all,a"}, RunMode::job, "install", false, {"all", "a"}, false},
      {{"--install", "a", "--json"}, RunMode::job, "install", false, {"a"}, true},
      {{"--uninstall", "all", "--json"}, RunMode::job, "remove", true, {}, true},
      {{"--uninstall", "b,a"}, RunMode::job, "remove", false, {"b", "a"}, false},
      {{"--repair", "all"}, RunMode::job, "repair", true, {}, false},
      {{"--repair", "b,a", "--json"}, RunMode::job, "repair", false, {"b", "a"}, true},
      {{"--status"}, RunMode::status, nullptr, false, {}, false},
      {{"--status", "b,a"}, RunMode::status, nullptr, false, {"b", "a"}, false},
      {{"--status", "--json"}, RunMode::status, nullptr, false, {}, true},
      {{"--recover", "--json"}, RunMode::recover, nullptr, false, {}, true},
      {{"--recover"}, RunMode::recover, nullptr, false, {}, false},
      {{"--report"}, RunMode::report, nullptr, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    auto command = parse_command_line(c.arguments);
    // Stops the whole test at the first refused row, because the lines below read through
    // `command`; later rows are then not tried.
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(command->mode, c.mode);
    EXPECT_EQ(command->job ? std::string(command->job->name) : "", c.job ? c.job : "");
    EXPECT_EQ(command->all_tools, c.all);
    EXPECT_EQ(command->tool_ids, c.ids);
    EXPECT_EQ(command->json_lines, c.json);
  }
}

// The messages are compared in full, so rewording one in the parser means changing its row here.
// Where a line could be faulted in more than one way, the row also fixes which complaint is given.
TEST(CommandLine, MalformedCommandsSayWhatIsWrong) {
  struct Case {
    // An argument ignored without a command is an error beside one: --serve alone starts the page,
    // but with --install it is unknown. An empty string counts as given, so --install "" complains
    // of an empty id and not of a missing list. Switches are matched by exact case, and
    // "--install=all" is not split at the equals sign.
    std::vector<std::string> arguments;
    // When two commands meet, the message names them in the order given, and the same command
    // twice counts as two. For --lock-wait, 86401 is one past the limit, while "-5" is reported as
    // an unknown switch before it can be judged as a number.
    std::string message;
  } cases[] = {
      {{"--install"}, "--install needs \"all\" or a comma-separated list of tool ids"},
      {{"--install", "--json"}, "--install needs \"all\" or a comma-separated list of tool ids"},
      {{"--install", ""}, "--install has an empty tool id in \"\""},
      {{"--install", "a,,b"}, "--install has an empty tool id in \"a,,b\""},
      {{"--install", "a,"}, "--install has an empty tool id in \"a,\""},
      {{"--install", "all", "--quiet"}, "Unknown switch: --quiet"},
      {{"--serve", "--install", "all"}, "Unknown argument: --serve"},
      {{"--install", "a", "b"}, "Unknown argument: b"},
      {{"--install", "all", "--status"}, "Give only one of --install, --uninstall, --repair, --status, --recover and --report (found --install and --status)"},
      {{"--report", "--report"}, "Give only one of --install, --uninstall, --repair, --status, --recover and --report (found --report and --report)"},
      {{"--report", "--json"}, "--json does not apply to --report"},
      {{"--status", "a,,b"}, "--status has an empty tool id in \"a,,b\""},
      {{"--status", "a", "b"}, "Unknown argument: b"},
      // A switch this program does not know, whatever stands beside it: never the page.
      {{"--bogus"}, "Unknown switch: --bogus"},
      {{"--Install", "all"}, "Unknown switch: --Install"},
      {{"--install=all"}, "Unknown switch: --install=all"},
      {{"/S", "all"}, "Unknown switch: /S"},
      {{"--silent"}, "Unknown switch: --silent"},
      {{"-install", "all"}, "Unknown switch: -install"},
      {{"--serve", "--STATUS"}, "Unknown switch: --STATUS"},
      {{"--install", "all", "-q"}, "Unknown switch: -q"},
      {{"--install", "all", "--lock-wait", "-5"}, "Unknown switch: -5"},
      // Switches that belong to a command.
      {{"--json"}, "--json applies only to --install, --uninstall, --repair, --status, --recover and --report"},
      {{"--serve", "--log", "x.log"}, "--log applies only to --install, --uninstall, --repair, --status, --recover and --report"},
      {{"--lock-wait", "5"}, "--lock-wait applies only to --install, --uninstall, --repair, --status, --recover and --report"},
      {{"--status", "--lock-wait", "5"}, "--lock-wait applies only to --install, --uninstall and --repair"},
      {{"--recover", "--lock-wait", "5"}, "--lock-wait applies only to --install, --uninstall and --repair"},
      {{"--repair"}, "--repair needs \"all\" or a comma-separated list of tool ids"},
      {{"--repair", "a,"}, "--repair has an empty tool id in \"a,\""},
      {{"--repair", "all", "--uninstall", "all"},
       "Give only one of --install, --uninstall, --repair, --status, --recover and --report (found --repair and --uninstall)"},
      {{"--recover", "x"}, "Unknown argument: x"},
      {{"--install", "all", "--log"}, "--log needs the path of the log file"},
      {{"--install", "all", "--log", "--json"}, "--log needs the path of the log file"},
      {{"--install", "all", "--lock-wait"}, "--lock-wait needs a whole number of seconds from 0 to 86400"},
      {{"--install", "all", "--lock-wait", "2m"}, "--lock-wait needs a whole number of seconds from 0 to 86400"},
      {{"--install", "all", "--lock-wait", "86401"}, "--lock-wait needs a whole number of seconds from 0 to 86400"},
      {{"--install", "all", "--lock-wait", ""}, "--lock-wait needs a whole number of seconds from 0 to 86400"},
      {{"--uninstall"}, "--uninstall needs \"all\" or a comma-separated list of tool ids"},
      {{"--uninstall", ",a"}, "--uninstall has an empty tool id in \",a\""},
      {{"--uninstall", "all", "--install", "all"},
       "Give only one of --install, --uninstall, --repair, --status, --recover and --report (found --uninstall and --install)"},
      // A purge takes everything of the kit's setup away: only after the whole kit is removed.
      {{"--uninstall", "a", "--purge"}, "--purge applies only to --uninstall all"},
      {{"--install", "all", "--purge"}, "--purge applies only to --uninstall all"},
      {{"--status", "--purge"}, "--purge applies only to --uninstall all"},
      {{"--purge"}, "--purge applies only to --install, --uninstall, --repair, --status, --recover and --report"},
  };
  for (const auto& c : cases) {
    auto command = parse_command_line(c.arguments);
    // The error may be read only when there is no value, so a row accepted by mistake ends the
    // test here.
    ASSERT_FALSE(command) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(command.error(), c.message) << ::testing::PrintToString(c.arguments);
  }
}

// Help is found wherever it stands: after a complete command, and even after an unknown switch
// that would otherwise be refused.
TEST(CommandLine, HelpWinsOverAnythingElse) {
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"/?"}, {"-h"}, {"--help"}, {"--install", "all", "--help"}, {"--bogus", "/?"}}) {
    auto command = parse_command_line(arguments);
    ASSERT_TRUE(command) << ::testing::PrintToString(arguments);
    EXPECT_EQ(command->mode, RunMode::help) << ::testing::PrintToString(arguments);
  }
  // The searched lines below include their line break, which fixes where each command's switches
  // end. Adding --lock-wait to --status in the usage text, for example, would make its search
  // fail. --report is listed without --json, in keeping with the row that refuses the pair.
  EXPECT_TRUE(usage_text().ends_with("\n"));
  // Every command the parser takes is in the usage text, with its switches.
  for (const char* line : {"corvane-setup --install all|ID[,ID...] [--json] [--log PATH] [--lock-wait SECONDS]\n",
                           "corvane-setup --uninstall all|ID[,ID...] [--json] [--log PATH] [--lock-wait SECONDS]\n",
                           "corvane-setup --repair all|ID[,ID...] [--json] [--log PATH] [--lock-wait SECONDS]\n",
                           "corvane-setup --status [ID[,ID...]] [--json] [--log PATH]\n",
                           "corvane-setup --recover [--json] [--log PATH]\n", "corvane-setup --report [--log PATH]\n"})
    EXPECT_NE(usage_text().find(line), std::string::npos) << line;
}

// The second line puts --purge and --json ahead of the command, so whether --purge is allowed can
// only be judged once the whole line has been read.
TEST(CommandLine, PurgeWithUninstallAll) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"--uninstall", "all", "--purge"},
                                                                     {"--purge", "--json", "--uninstall", "all"}}) {
    auto command = parse_command_line(arguments);
    ASSERT_TRUE(command) << command.error();
    // The job is compared by address, so the parser must hand out the shared REMOVE_JOB itself; a
    // copy with equal contents would fail.
    EXPECT_TRUE(command->purge && command->all_tools && command->mode == RunMode::job && command->job == &REMOVE_JOB);
  }
  // Removing the whole kit does not imply a purge; it has to be asked for.
  EXPECT_FALSE(parse_command_line({"--uninstall", "all"})->purge);
}

// Covers the values of the two options that take one, and what a command holds when they are left
// out.
TEST(CommandLine, LogPathAndLockWait) {
  auto command = parse_command_line({"--install", "all", "--log", "/var/log/setup run.log", "--lock-wait", "0"});
  ASSERT_TRUE(command) << command.error();
  // A POSIX path begins with "/" and is still the log's path, not a switch.
  EXPECT_EQ(command->log_path, "/var/log/setup run.log");
  // 0 is the lowest value allowed and must stay 0; it must not be taken for "not given" and
  // replaced by the default.
  EXPECT_EQ(command->lock_wait_seconds, 0u);

  command = parse_command_line({"--install", "a"});
  ASSERT_TRUE(command);
  // Without --log there is no path at all, which differs from an empty one.
  EXPECT_EQ(command->log_path, std::nullopt);
  EXPECT_EQ(command->lock_wait_seconds, UNATTENDED_LOCK_WAIT_SECONDS) << "two minutes unless told";

  // --log is accepted with --report although --json is not. The doubled backslashes are C++
  // escapes: the argument holds single ones and must come through unchanged.
  command = parse_command_line({"--report", "--log", "C:\\logs\\report.log"});
  ASSERT_TRUE(command);
  EXPECT_EQ(command->log_path, "C:\\logs\\report.log");
}

}  // namespace
}  // namespace corvane
