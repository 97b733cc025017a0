#pragma once
// The unattended commands a deployment tool runs: one per job kind ("--install", "--uninstall",
// "--repair"), "--status", "--recover" and "--report". Each runs the page's own start-up, job, snapshot, recovery or report on the main
// thread, without a server, a browser or a message box, and ends the process with its exit code.
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "install/job.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane {

// Exit codes as deployment tools read them on Windows. A POSIX parent sees only the low eight
// bits (1603 as 67, 1618 as 82).
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_START_FAILED = 1;
inline constexpr int EXIT_NOT_DETECTED = 2;
// The host program was not found: it may be installed later (by another assignment), so a
// deployment tool maps this code to "retry".
inline constexpr int EXIT_HOST_MISSING = 3;
inline constexpr int EXIT_USAGE = 64;
inline constexpr int EXIT_INSTALL_FAILED = 1603;
inline constexpr int EXIT_RETRY_LATER = 1618;

inline constexpr const char* SYSTEM_ACCOUNT_MESSAGE =
    "Corvane Tools Setup is running as the local system account. The tools are installed per user, into the "
    "host of the user who runs setup: deploy the app with its install behaviour set to the user (user context). "
    "Nothing was changed.";
inline constexpr const char* NOTHING_TO_RECOVER_MESSAGE = "Nothing to recover.";
inline constexpr const char* LEFT_BEHIND_LOCK_RECOVERED_MESSAGE =
    "The installation lock of a setup that has ended was set aside; the lock and the host state were saved in the "
    "data directory.";

// The exit code of a finished job from its outcomes' kinds, the tools' and setup's own steps
// after them (the receipt, the kit's uninstall path): 0 when every one completed; 1618 when
// every failure was another setup in the way (it held the install lock, or changed the tool
// in the host meanwhile) and the receipt was saved, so that a retry later ends well; else 1603.
// Pure.
int job_exit_code(const JobSummary& summary);

// One printed line for a job event: "ID: status: message", or the event as one compact JSON
// object with `json_lines`. Pure.
std::string event_line(const Json& event, bool json_lines);

// Whether a state snapshot shows every kit tool present in the host: each "state" is
// "installed", "newer" or "disabled". Pure.
bool snapshot_detects_kit(const Json& snapshot);

// Runs `command` (any mode but the page and the usage text) to its end and ends the process with
// its exit code. Every line it prints also goes into the run's log ("--log PATH", else a new log
// in the data directory's "logs" folder), after the command line and before the exit code.
// Start-up failures go to standard error with exit 1 (a missing host with EXIT_HOST_MISSING), a
// selection check_selection refuses with exit 64 before any host command runs; with "--json"
// such an end is one closing JSON line on standard output instead, and every run ends with that
// line, whose summary lists every failure that set the exit code. Every run leaves its log, a
// malformed one's included. A job refuses to run as the system account (exit 1), and first sets
// aside a lock whose writer has provably ended. The job keeps the kit's uninstall path
// (install/job.h); "--uninstall all --purge" that ends 0 then removes this kit's setup from the
// data directory (install/purge.h; failing, 1603).
[[noreturn]] void run_unattended(const CommandLine& command, const std::vector<std::string>& arguments,
                                 std::string_view collection_sha256);

// A malformed command line: the message and the usage text on standard error, or one closing
// JSON line on standard output when the arguments hold "--json"; the same in a log ("--log PATH"
// when the line names one, else a run log in the data directory when there is one); exit 64.
[[noreturn]] void end_with_usage_error(const std::string& message, const std::vector<std::string>& arguments);

}  // namespace corvane
