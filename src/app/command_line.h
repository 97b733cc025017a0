#pragma once
// What the command line asks for: the page (the default), the usage text, or one of the
// unattended commands a deployment tool runs. Pure: looks at the arguments only, never at the kit
// or the system.
#include <optional>
#include <string>
#include <vector>

#include "install/job.h"
#include "util/result.h"

namespace corvane {

// `job` is any job kind ("--install", "--uninstall", "--repair"; CommandLine::job says which).
enum class RunMode { page, help, job, status, recover, report };

// How long an unattended run waits for another setup's install lock, unless "--lock-wait"
// says otherwise; the page waits PAGE_LOCK_WAIT_SECONDS.
inline constexpr unsigned UNATTENDED_LOCK_WAIT_SECONDS = 120;
inline constexpr unsigned MAX_LOCK_WAIT_SECONDS = 86400;

struct CommandLine {
  RunMode mode = RunMode::page;
  const JobKind* job = nullptr;         // the job kind when `mode` is job
  bool all_tools = false;               // a job's "all"
  std::vector<std::string> tool_ids;    // a job's or "--status"'s ID[,ID…], in order, duplicates kept
  bool json_lines = false;              // "--json": events and the closing summary as JSON objects
  std::optional<std::string> log_path;  // "--log PATH": the run's log file instead of the data directory's
  unsigned lock_wait_seconds = UNATTENDED_LOCK_WAIT_SECONDS;  // "--lock-wait SECONDS"
  bool purge = false;                   // "--purge" (with "--uninstall all"): nothing of the kit's setup stays
};

// The usage text (a few lines ending in a line feed), printed for "/?", "-h" and "--help" and
// after a malformed command line.
std::string usage_text();

// Any argument that begins with "-" or "/" must be a known switch (exact, case-sensitive):
// "/?", "-h" and "--help" ask for the usage text whatever else is given; "--serve" and "--url"
// the quiet page; each job kind's switch ("--install", "--uninstall", "--repair"), "--status",
// "--recover" and "--report" an unattended command, with "--json", "--log PATH" and "--lock-wait
// SECONDS" (the last with a job only) beside it, and "--purge" with "--uninstall all" only.
// Without a command it is the page, whose other arguments are ignored. With a command the whole
// line must be well formed: exactly one command; a job's switch followed by "all" or a
// comma-separated list of non-empty ids; "--status" optionally followed by such a list; nothing
// else. A malformed line gives a message that names what is wrong. Whether the ids name
// kit tools is checked later, against the kit. Safe from several threads.
Result<CommandLine> parse_command_line(const std::vector<std::string>& arguments);

// Whether "--json" is among the arguments: a malformed line's message is then written as JSON too.
bool json_requested(const std::vector<std::string>& arguments);

}  // namespace corvane
