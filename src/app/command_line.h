#pragma once
// What the command line asks for: the page (the default) or one of the unattended commands a
// deployment tool runs. Pure: looks at the arguments only, never at the kit or the system.
#include <string>
#include <vector>

#include "util/result.h"

namespace corvane {

enum class RunMode { page, install, uninstall, status, recover, report };

struct CommandLine {
  RunMode mode = RunMode::page;
  bool all_tools = false;               // "--install all" or "--uninstall all"
  std::vector<std::string> tool_ids;    // "--install ID[,ID…]" or "--uninstall ID[,ID…]", in order, duplicates kept
  bool json_lines = false;              // "--json": job events as JSON objects
};

// The page is asked for when no argument is one of "--install", "--uninstall", "--status",
// "--recover" or "--report"; its other arguments are ignored as they always were ("--serve",
// "--url" and anything else). Once one of those is present the whole command line must be well
// formed: exactly one of them; "--install" and "--uninstall" followed by "all" or a
// comma-separated list of non-empty ids; "--json" only beside "--install" or "--uninstall"; no
// other argument. A malformed line gives a message that
// names what is wrong. Whether the ids name kit tools is checked later, against the kit.
// Safe from several threads.
Result<CommandLine> parse_command_line(const std::vector<std::string>& arguments);

}  // namespace corvane
