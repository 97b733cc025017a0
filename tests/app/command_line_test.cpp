#include "app/command_line.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(CommandLine, PageUnlessAnUnattendedCommandIsNamed) {
  // Without one of the four commands every argument is ignored, as the page start always did.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"--serve"}, {"--url", "x"}, {"--json"}, {"--Install", "all"},
                                             {"--install=all"}, {"--STATUS"}}) {
    auto command = parse_command_line(arguments);
    ASSERT_TRUE(command) << ::testing::PrintToString(arguments);
    EXPECT_EQ(command->mode, RunMode::page) << ::testing::PrintToString(arguments);
  }
}

TEST(CommandLine, WellFormedCommands) {
  struct Case {
    std::vector<std::string> arguments;
    RunMode mode;
    bool all;
    std::vector<std::string> ids;
    bool json;
  } cases[] = {
      {{"--install", "all"}, RunMode::install, true, {}, false},
      {{"--json", "--install", "all"}, RunMode::install, true, {}, true},
      {{"--install", "a"}, RunMode::install, false, {"a"}, false},
      {{"--install", "b,a,b"}, RunMode::install, false, {"b", "a", "b"}, false},
      // "all" is a keyword only on its own; inside a list it is an id (and unknown to the kit).
      {{"--install", "all,a"}, RunMode::install, false, {"all", "a"}, false},
      {{"--install", "a", "--json"}, RunMode::install, false, {"a"}, true},
      {{"--uninstall", "all", "--json"}, RunMode::uninstall, true, {}, true},
      {{"--uninstall", "b,a"}, RunMode::uninstall, false, {"b", "a"}, false},
      {{"--status"}, RunMode::status, false, {}, false},
      {{"--recover"}, RunMode::recover, false, {}, false},
      {{"--report"}, RunMode::report, false, {}, false},
  };
  for (const auto& c : cases) {
    auto command = parse_command_line(c.arguments);
    ASSERT_TRUE(command) << ::testing::PrintToString(c.arguments) << ": " << command.error();
    EXPECT_EQ(command->mode, c.mode) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(command->all_tools, c.all) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(command->tool_ids, c.ids) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(command->json_lines, c.json) << ::testing::PrintToString(c.arguments);
  }
}

TEST(CommandLine, MalformedCommandsSayWhatIsWrong) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--install"}, "--install needs \"all\" or a comma-separated list of tool ids"},
      {{"--install", "--json"}, "--install needs \"all\" or a comma-separated list of tool ids"},
      {{"--install", ""}, "--install has an empty tool id in \"\""},
      {{"--install", "a,,b"}, "--install has an empty tool id in \"a,,b\""},
      {{"--install", "a,"}, "--install has an empty tool id in \"a,\""},
      {{"--uninstall"}, "--uninstall needs \"all\" or a comma-separated list of tool ids"},
      {{"--uninstall", ",a"}, "--uninstall has an empty tool id in \",a\""},
      {{"--uninstall", "all", "--install", "all"},
       "Give only one of --install, --uninstall, --status, --recover and --report (found --uninstall and --install)"},
      {{"--install", "all", "--quiet"}, "Unknown argument: --quiet"},
      {{"--serve", "--install", "all"}, "Unknown argument: --serve"},
      {{"--install", "a", "b"}, "Unknown argument: b"},
      {{"--install", "all", "--status"}, "Give only one of --install, --uninstall, --status, --recover and --report (found --install and --status)"},
      {{"--report", "--report"}, "Give only one of --install, --uninstall, --status, --recover and --report (found --report and --report)"},
      {{"--status", "--json"}, "--json applies only to --install and --uninstall"},
  };
  for (const auto& c : cases) {
    auto command = parse_command_line(c.arguments);
    ASSERT_FALSE(command) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(command.error(), c.message) << ::testing::PrintToString(c.arguments);
  }
}

}  // namespace
}  // namespace corvane
