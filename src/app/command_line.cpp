#include "app/command_line.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace corvane {
namespace {

struct ModeFlag {
  std::string_view flag;
  RunMode mode;
};

constexpr std::array<ModeFlag, 5> kModeFlags{{
    {"--install", RunMode::install},
    {"--uninstall", RunMode::uninstall},
    {"--status", RunMode::status},
    {"--recover", RunMode::recover},
    {"--report", RunMode::report},
}};

const ModeFlag* mode_flag(std::string_view argument) {
  for (const ModeFlag& flag : kModeFlags)
    if (argument == flag.flag) return &flag;
  return nullptr;
}

Result<std::vector<std::string>> split_ids(std::string_view flag, std::string_view list) {
  std::vector<std::string> ids;
  std::string_view rest = list;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view id = rest.substr(0, comma);
    if (id.empty()) return fail(std::string(flag) + " has an empty tool id in \"" + std::string(list) + "\"");
    ids.emplace_back(id);
    if (comma == std::string_view::npos) return ids;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<CommandLine> parse_command_line(const std::vector<std::string>& arguments) {
  if (std::ranges::none_of(arguments, [](const std::string& a) { return mode_flag(a) != nullptr; }))
    return CommandLine{};

  CommandLine command;
  const ModeFlag* chosen = nullptr;
  bool json_given = false;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (const ModeFlag* flag = mode_flag(argument)) {
      if (chosen)
        return fail("Give only one of --install, --uninstall, --status, --recover and --report (found " +
                    std::string(chosen->flag) + " and " + argument + ")");
      chosen = flag;
      command.mode = flag->mode;
      if (flag->mode != RunMode::install && flag->mode != RunMode::uninstall) continue;
      if (index + 1 == arguments.size() || arguments[index + 1].starts_with("--"))
        return fail(std::string(flag->flag) + " needs \"all\" or a comma-separated list of tool ids");
      const std::string& value = arguments[++index];
      if (value == "all") {
        command.all_tools = true;
      } else {
        auto ids = split_ids(flag->flag, value);
        if (!ids) return fail(ids.error());
        command.tool_ids = std::move(*ids);
      }
    } else if (argument == "--json") {
      json_given = true;
    } else {
      return fail("Unknown argument: " + argument);
    }
  }
  if (json_given && command.mode != RunMode::install && command.mode != RunMode::uninstall)
    return fail("--json applies only to --install and --uninstall");
  command.json_lines = json_given;
  return command;
}

}  // namespace corvane
