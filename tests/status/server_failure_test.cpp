// How a failed server run reads to the user: what the shells and launchers print when a program
// is missing, and which part of a long complaint is quoted.
#include "status/server_failure.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Checks how a failed run is turned into a sentence for the user. One step looks for a missing
// program's name in the launcher's output, another takes the interpreter from a script's first
// line, and the last builds the message from a RunFailure. The message cases show the first step
// at work inside the last, while the interpreter is handed in by the caller.
TEST(ServerFailure, NamesTheProgramALauncherCouldNotFind) {
  struct Case {
    const char* error_text;
    std::optional<std::string> named;
  };
  // The name is the piece next to the complaint, so "/srv/bin/launcher: 3: exec: node: not found"
  // gives node, not the launcher or the 3. Quotes around it, plain or typographic, are dropped.
  // Position counts too: with three more lines after it, the same complaint is no longer taken as
  // the cause.
  const Case cases[] = {
      {"exec: node: not found", "node"},
      {"/srv/bin/launcher: 3: exec: node: not found", "node"},
      {"sh: 1: python3: not found", "python3"},
      {"launcher: line 2: node: command not found", "node"},
      {"/usr/bin/env: 'node': No such file or directory", "node"},
      {"/usr/bin/env: \u2018node\u2019: No such file or directory", "node"},
      {"'node' is not recognized as an internal or external command,\r\noperable program or batch file.", "node"},
      {"warming up\nexec: node: not found\n", "node"},
      // A complaint that is not about a missing program, or not among the last lines.
      {"KIT_API_KEY environment variable is required", std::nullopt},
      {"/data/x.json: No such file or directory (os error 2)", std::nullopt},
      {"exec: node: not found\nthen\nlots\nmore", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_text);
    EXPECT_EQ(missing_program_named(c.error_text), c.named);
  }
}

TEST(ServerFailure, ReadsTheInterpreterLine) {
  // Arguments after the interpreter, a blank before it and a carriage return at the line's end are
  // not part of the path.
  EXPECT_EQ(interpreter_line("#!/usr/bin/python3 -u\nprint()"), "/usr/bin/python3");
  EXPECT_EQ(interpreter_line("#! /bin/sh\n"), "/bin/sh");
  EXPECT_EQ(interpreter_line("#!/bin/sh\r\n"), "/bin/sh");
  // A marker with nothing behind it gives no value rather than an empty path.
  EXPECT_EQ(interpreter_line("#!"), std::nullopt);
  // The literal is split because a hex escape takes all hex digits that follow: unsplit, the E
  // would be read as part of the escape.
  EXPECT_EQ(interpreter_line("\x7f" "ELF"), std::nullopt);
}

TEST(ServerFailure, EveryKindGivesAMessageNamingTheServer) {
  // Arguments that a kind does not use are passed as 0 or empty text.
  auto failure = [](RunFailureKind kind, int code, std::string error_text, std::string system_error = {}) {
    RunFailure f;
    f.kind = kind;
    f.exit_code = code;
    f.error_text = std::move(error_text);
    f.system_error = std::move(system_error);
    f.program = "/p/server";
    return f;
  };
  struct Case {
    RunFailure failure;
    std::optional<std::string> interpreter;
    std::string message;
  };
  // The exit status is quoted only when there is no error text: status 3 with none gives "exit
  // status 3", while status 1 with text gives the text. In the stack trace the last five non-blank
  // lines follow the ellipsis. A script whose interpreter is missing fails to start with "No such
  // file" although the script exists, so the message names the interpreter instead of /p/server.
  const Case cases[] = {
      {failure(RunFailureKind::exit_code, 3, ""), std::nullopt,
       "The local server \"s\" ended with exit status 3 before answering."},
      {failure(RunFailureKind::exit_code, 1, "KIT_API_KEY environment variable is required"), std::nullopt,
       "The local server \"s\" ended before answering: KIT_API_KEY environment variable is required"},
      // A Node stack trace: the error's line, then its last lines.
      {failure(RunFailureKind::exit_code, 1,
               "node:internal/modules/cjs/loader:1228\n  throw err;\n  ^\n\nError: Cannot find module 'zod'\n"
               "Require stack:\n- /p/server.js\n    at Module._resolveFilename (node:internal:1)\n"
               "    at Module._load (node:internal:2)\n    at main (node:internal:3) {\n"
               "  code: 'MODULE_NOT_FOUND',\n  requireStack: [ '/p/server.js' ]\n}\n\nNode.js v20.19.2"),
       std::nullopt,
       "The local server \"s\" ended before answering: Error: Cannot find module 'zod'\n\u2026\n"
       "    at main (node:internal:3) {\n  code: 'MODULE_NOT_FOUND',\n  requireStack: [ '/p/server.js' ]\n}\n"
       "Node.js v20.19.2"},
      {failure(RunFailureKind::exit_code, 127, "exec: node: not found"), std::nullopt,
       "The local server \"s\" cannot start: the program \"node\" it runs is missing"},
      {failure(RunFailureKind::timed_out, 0, ""), std::nullopt,
       "The local server \"s\" did not answer the connection check within 15 seconds"},
      {failure(RunFailureKind::cannot_start, 0, "", "Permission denied (os error 13)"), std::nullopt,
       "The local server \"s\" cannot start: Cannot start /p/server: Permission denied (os error 13)"},
      {failure(RunFailureKind::cannot_start, 0, "", "No such file or directory (os error 2)"), "/opt/py",
       "The local server \"s\" cannot start: its interpreter \"/opt/py\" is missing"},
      {failure(RunFailureKind::input_write, 0, "", "Broken pipe (os error 32)"), std::nullopt,
       "The local server \"s\" stopped reading the connection check: Broken pipe (os error 32)"},
  };
  // The 15 is the time limit in seconds and shows up only in the timed-out message.
  for (const Case& c : cases) EXPECT_EQ(server_failure_message("s", c.failure, c.interpreter, 15), c.message);
}

}  // namespace
}  // namespace corvane
