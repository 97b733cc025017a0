#pragma once
// What the connection check says when a tool's server fails to answer: the server named, and what
// happened in words the user can act on.
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace corvane {

// The most lines of a server's standard error that its failure message quotes (its last ones).
inline constexpr std::size_t SERVER_ERROR_LINES = 5;

// The message for a server run that failed; never empty. `interpreter` is the program named on
// the first line ("#!") of the server's command file, when it has one.
//  - time-out: 'The local server "NAME" did not answer the connection check within 15 seconds';
//  - cannot start: 'The local server "NAME" cannot start: its interpreter "I" is missing' when the
//    command names an interpreter that does not exist, else 'The local server "NAME" cannot start:
//    ' and the runner's message;
//  - an exit whose standard error says a program was not found (a shell's "X: not found",
//    "X: command not found", env's "'X': No such file or directory", cmd's "'X' is not
//    recognized"): 'The local server "NAME" cannot start: the program "X" it runs is missing';
//  - another non-zero exit with an empty standard error: 'The local server "NAME" ended with exit
//    status N before answering.';
//  - otherwise: 'The local server "NAME" ended before answering: ' and the last
//    SERVER_ERROR_LINES non-blank lines of its standard error, one per line, after the last
//    earlier line that names an error ("Error: ...", "TypeError: ...") and a line "…" when the
//    error's name lies before those lines (as in a stack trace);
//  - a failed input write or wait: the server named, then the system error text.
// Pure; safe from any thread.
std::string server_failure_message(std::string_view name, const RunFailure& failure,
                                   const std::optional<std::string>& interpreter, unsigned timeout_seconds);

// The program a shell, env or cmd said it could not find, from the last lines of its standard
// error; none when it said no such thing.
std::optional<std::string> missing_program_named(std::string_view error_text);

// The interpreter named by a "#!" first line of a file's leading bytes (the first word after
// "#!", as the kernel takes it); none without such a line.
std::optional<std::string> interpreter_line(std::string_view leading_bytes);

}  // namespace corvane
