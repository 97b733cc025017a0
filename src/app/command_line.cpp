/*
 * Turns the argument list into a CommandLine or an error message, and builds the usage text.
 * Parsing, usage text and messages draw on one table that says what may follow each command and
 * which shared switches it takes. The parser looks first for a help switch, then for unknown
 * switches, then for a command, and only then reads left to right, consuming values. Checks that
 * depend on the chosen command wait until that reading ends, because switches may come in any
 * order.
 */
#include "app/command_line.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "install/job_kinds.h"

namespace corvane {
namespace {

// What follows a command's switch.
enum class IdList { required, optional, none };

// One unattended command: its switch, mode and (for a job) its kind, what may follow it and
// which of the shared switches apply to it.
struct ModeFlag {
  std::string_view flag;
  RunMode mode;
  // Not owned, and null for a command that is not a job, so test it before reading its name.
  const JobKind* job;
  IdList ids;
  bool json;
  bool lock_wait;
};

// The one table of commands: every job kind, then the others, in the order the usage text shows.
const std::vector<ModeFlag>& mode_flags() {
  // Built on the first call, which the language makes thread-safe. The vector is const afterwards,
  // so the pointers mode_flag returns into it stay valid.
  static const std::vector<ModeFlag> flags = [] {
    std::vector<ModeFlag> all;
    for (const JobKind* kind : job_kinds()) all.push_back({kind->flag, RunMode::job, kind, IdList::required, true, true});
    all.push_back({"--status", RunMode::status, nullptr, IdList::optional, true, false});
    all.push_back({"--recover", RunMode::recover, nullptr, IdList::none, true, false});
    all.push_back({"--report", RunMode::report, nullptr, IdList::none, false, false});
    return all;
  }();
  return flags;
}

// "--a, --b and --c": the switches of the commands `keep` chooses.
template <class Keep>
std::string flag_list(Keep keep) {
  std::vector<std::string_view> names;
  for (const ModeFlag& flag : mode_flags())
    if (keep(flag)) names.push_back(flag.flag);
  std::string text;
  for (std::size_t index = 0; index < names.size(); ++index) {
    // With three names, index 1 gets ", " and index 2, the last, gets " and "; a single name gets
    // neither.
    if (index > 0) text += index + 1 == names.size() ? " and " : ", ";
    text += names[index];
  }
  return text;
}

constexpr std::array<std::string_view, 3> kHelpFlags{"/?", "-h", "--help"};
// Switches that choose no command. One used in parse_command_line but absent here would be refused
// as unknown before its branch is reached.
constexpr std::array<std::string_view, 6> kOtherFlags{"--serve", "--url", "--json", "--log", "--lock-wait", "--purge"};

const ModeFlag* mode_flag(std::string_view argument) {
  for (const ModeFlag& flag : mode_flags())
    if (argument == flag.flag) return &flag;
  return nullptr;
}

// Also decides what can be a value: a word this accepts is never taken as an id list or a number
// of seconds. Empty text is not a switch.
bool looks_like_switch(std::string_view argument) { return argument.starts_with('-') || argument.starts_with('/'); }

bool known_switch(std::string_view argument) {
  return mode_flag(argument) != nullptr || std::ranges::find(kHelpFlags, argument) != kHelpFlags.end() ||
         std::ranges::find(kOtherFlags, argument) != kOtherFlags.end();
}

Result<std::vector<std::string>> split_ids(std::string_view flag, std::string_view list) {
  std::vector<std::string> ids;
  std::string_view rest = list;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // With no comma left, substr cuts the npos count to what remains, so the last id is taken
    // whole.
    const std::string_view id = rest.substr(0, comma);
    if (id.empty())
      return fail(std::string(flag) + " has an empty tool id in \"" + std::string(list) + "\"");
    ids.emplace_back(id);
    if (comma == std::string_view::npos) return ids;
    // After "a," the rest is empty, so the next round fails on an empty id instead of dropping the
    // trailing comma.
    rest.remove_prefix(comma + 1);
  }
}

Result<unsigned> lock_wait_value(std::string_view text) {
  unsigned seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars stops at the first character that is no digit, so "12s" parses as 12 and only the
  // end check refuses it. A sign, a leading space or a number too large for unsigned sets the
  // error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || seconds > MAX_LOCK_WAIT_SECONDS)
    return fail("--lock-wait needs a whole number of seconds from 0 to " + std::to_string(MAX_LOCK_WAIT_SECONDS));
  return seconds;
}

}  // namespace

std::string usage_text() {
  std::string text = "Usage: corvane-setup [--serve | --url]\n";
  for (const ModeFlag& flag : mode_flags()) {
    std::string line = "       corvane-setup " + std::string(flag.flag);
    if (flag.ids == IdList::required) line += " all|ID[,ID...]";
    if (flag.ids == IdList::optional) line += " [ID[,ID...]]";
    // Kept apart from the line because the "--purge" form below repeats the same switches.
    std::string switches;
    if (flag.json) switches += " [--json]";
    switches += " [--log PATH]";
    if (flag.lock_wait) switches += " [--lock-wait SECONDS]";
    text += line + switches + "\n";
    // A removal of the whole kit may also take everything of its setup out of the data directory.
    if (flag.job && flag.job->name == JOB_REMOVE)
      text += "       corvane-setup " + std::string(flag.flag) + " all --purge" + switches + "\n";
  }
  return text +
         "Exit codes: 0 done; 1 setup could not start; 2 not detected (--status); 3 host not found, retry later;\n"
         "64 malformed command line; 1603 a tool or setup's own step failed; 1618 another setup was in the way, retry later.\n";
}

bool json_requested(const std::vector<std::string>& arguments) {
  return std::ranges::find(arguments, "--json") != arguments.end();
}

Result<CommandLine> parse_command_line(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments)
    if (std::ranges::find(kHelpFlags, argument) != kHelpFlags.end()) {
      // Returned before any other check, so help wins even on a line that is otherwise malformed.
      CommandLine help;
      help.mode = RunMode::help;
      return help;
    }
  // The value after "--log" is a path, which on POSIX begins with "/".
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (looks_like_switch(argument) && !known_switch(argument)) return fail("Unknown switch: " + argument);
    // Skips the path, so "--log /var/a.log" is not refused as an unknown switch. If "--log" comes
    // last, the index passes the end and the loop stops.
    if (argument == "--log") ++index;
  }

  const bool any_command =
      std::ranges::any_of(arguments, [](const std::string& a) { return mode_flag(a) != nullptr; });
  if (!any_command) {
    // These four are refused without a command, while "--serve", "--url" and plain words fall
    // through to the default page.
    for (std::string_view flag : {"--json", "--log", "--lock-wait", "--purge"})
      if (std::ranges::find(arguments, flag) != arguments.end())
        return fail(std::string(flag) + " applies only to " + flag_list([](const ModeFlag&) { return true; }));
    return CommandLine{};
  }

  CommandLine command;
  const ModeFlag* chosen = nullptr;
  bool json_given = false;
  bool lock_wait_given = false;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    // An empty argument counts as a value here; split_ids and lock_wait_value then refuse it.
    const bool value_follows = index + 1 < arguments.size() && !looks_like_switch(arguments[index + 1]);
    if (const ModeFlag* flag = mode_flag(argument)) {
      // The same command given twice is refused too.
      if (chosen)
        return fail("Give only one of " + flag_list([](const ModeFlag&) { return true; }) + " (found " +
                    std::string(chosen->flag) + " and " + argument + ")");
      chosen = flag;
      command.mode = flag->mode;
      command.job = flag->job;
      if (flag->ids == IdList::required) {
        if (!value_follows) return fail(argument + " needs \"all\" or a comma-separated list of tool ids");
        const std::string& value = arguments[++index];
        // Only the exact word means every tool: "all,a" goes to split_ids and gives the ids "all"
        // and "a".
        if (value == "all") {
          command.all_tools = true;
          continue;
        }
        auto ids = split_ids(argument, value);
        if (!ids) return fail(ids.error());
        command.tool_ids = std::move(*ids);
      } else if (flag->ids == IdList::optional && value_follows) {
        auto ids = split_ids(argument, arguments[++index]);
        if (!ids) return fail(ids.error());
        command.tool_ids = std::move(*ids);
      }
    } else if (argument == "--json") {
      json_given = true;
    } else if (argument == "--purge") {
      command.purge = true;
    } else if (argument == "--log") {
      // Uses known_switch rather than value_follows, because a path may begin with "/": "--log
      // /var/a.log" passes, "--log --json" does not. If "--log" is repeated, the last path stays.
      if (index + 1 == arguments.size() || arguments[index + 1].empty() || known_switch(arguments[index + 1]))
        return fail("--log needs the path of the log file");
      command.log_path = arguments[++index];
    } else if (argument == "--lock-wait") {
      if (!value_follows) return fail("--lock-wait needs a whole number of seconds from 0 to " +
                                      std::to_string(MAX_LOCK_WAIT_SECONDS));
      auto seconds = lock_wait_value(arguments[++index]);
      if (!seconds) return fail(seconds.error());
      command.lock_wait_seconds = *seconds;
      lock_wait_given = true;
    } else {
      // Reached by a stray word, and by "--serve" or "--url" beside a command.
      return fail("Unknown argument: " + argument);
    }
  }
  // chosen is set by now: any_command found a command switch, and no branch above consumes one as
  // a value. Checking here lets "--json --status" pass while "--json --report" fails.
  if (json_given && !chosen->json) return fail("--json does not apply to " + std::string(chosen->flag));
  if (lock_wait_given && !chosen->lock_wait)
    return fail("--lock-wait applies only to " + flag_list([](const ModeFlag& flag) { return flag.lock_wait; }));
  // The null test on job comes first because "--status --purge" gets here without one.
  if (command.purge && !(command.job && command.job->name == JOB_REMOVE && command.all_tools))
    return fail("--purge applies only to --uninstall all");
  command.json_lines = json_given;
  return command;
}

}  // namespace corvane
