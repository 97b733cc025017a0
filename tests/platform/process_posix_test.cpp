// The child process runner against real children (/bin/sh scripts).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/process.h"
#include "support/fixtures.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

RunRequest shell(std::string script, unsigned timeout = 20) {
  RunRequest request;
  request.program = "/bin/sh";
  request.arguments = {"-c", std::move(script)};
  request.timeout_seconds = timeout;
  return request;
}

struct OutcomeCase {
  const char* name;
  const char* script;
  bool success;
  std::string text;  // the output on success, the message on failure
};
// Test names show the case, not its bytes.
void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

class ProcessOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(ProcessOutcome, GivesOutputOrMessage) {
  const OutcomeCase& c = GetParam();
  auto outcome = run_process(shell(c.script));
  ASSERT_EQ(outcome.has_value(), c.success) << (outcome ? *outcome : outcome.error());
  EXPECT_EQ(c.success ? *outcome : outcome.error(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, ProcessOutcome,
    testing::Values(
        OutcomeCase{"json_kept_whole", "printf '{\\n  \"a\": 1\\n}\\n'; printf 'noise' >&2", true,
                    "{\n  \"a\": 1\n}\n"},
        OutcomeCase{"usage_on_stderr_trimmed", "echo out; printf '\\n  usage: x [-y]\\t\\n' >&2; exit 2",
                    false, "usage: x [-y]"},
        OutcomeCase{"stdout_when_stderr_blank", "printf '  only out \\n'; printf ' \\n' >&2; exit 3", false,
                    "only out"},
        OutcomeCase{"nothing_printed", "exit 3", false, ""},
        OutcomeCase{"valid_answer_but_failing_exit", "echo '{}'; exit 1", false, "{}"},
        OutcomeCase{"killed_by_signal", "kill -9 $$", false, ""},
        OutcomeCase{"invalid_utf8_replaced", "printf 'a\\377b\\303'", true, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        OutcomeCase{"invalid_utf8_in_message", "printf 'bad \\200' >&2; exit 1", false, "bad \xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Runner, MissingProgramCannotStartAndDoesNotHang) {
  RunRequest request;
  request.program = "/nonexistent/corvane-no-such-program";
  const auto begin = Clock::now();
  auto outcome = run_process(request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "Cannot start /nonexistent/corvane-no-such-program: No such file or directory (os error 2)");
  EXPECT_LT(Clock::now() - begin, 5s);
}

TEST(Runner, ProgramWithoutExecutePermissionCannotStart) {
  test::TempDir dir;
  test::write_file(dir / "script", "#!/bin/sh\necho hi\n");
  RunRequest request;
  request.program = dir / "script";
  auto outcome = run_process(request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Cannot start " + request.program.string() + ": Permission denied (os error 13)");
}

TEST(Runner, SleeperPastTheLimitGetsTheTimeoutMessage) {
  const auto begin = Clock::now();
  auto outcome = run_process(shell("echo early; exec sleep 30", 1));
  const auto took = Clock::now() - begin;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), TIMEOUT_MESSAGE);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
}

TEST(Runner, GrandchildHoldingTheOutputOpenDoesNotHangPastTheLimit) {
  // The shell ends at once; its background sleeper keeps standard output open.
  const auto begin = Clock::now();
  auto outcome = run_process(shell("sleep 30 & echo started", 1));
  const auto took = Clock::now() - begin;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), TIMEOUT_MESSAGE);
  EXPECT_LT(took, 10s);
}

// A process's state letter and process group from /proc; none when it is gone.
struct ProcState {
  char state;
  long group;
};
std::optional<ProcState> proc_state(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::istringstream fields(line.substr(line.rfind(')') + 2));  // the name may hold blanks
  ProcState state{};
  long parent = 0;
  fields >> state.state >> parent >> state.group;
  return state;
}

// Live (not zombie) processes whose process group is `group`.
std::vector<long> live_members(long group) {
  std::vector<long> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto state = proc_state(std::stol(name));
    if (state && state->group == group && state->state != 'Z') members.push_back(std::stol(name));
  }
  return members;
}

bool alive(long pid) {
  auto state = proc_state(pid);
  return state && state->state != 'Z';
}

// Reads the pids a script wrote, one a line: the shell's own first, then its background child.
std::vector<long> pids_in(const std::filesystem::path& file) {
  std::vector<long> pids;
  std::istringstream lines(test::read_file(file));
  for (long pid; lines >> pid;) pids.push_back(pid);
  return pids;
}

struct TreeCase {
  const char* name;
  const char* script;  // $F is the file for the pids
  bool with_input;
  const char* message;  // empty: the timeout message
};
void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.name; }

class RunnerEndsTheTree : public testing::TestWithParam<TreeCase> {};

// After the run no process the child started is left: neither its background child (by pid) nor
// anything else in its process group.
TEST_P(RunnerEndsTheTree, LeavesNoDescendantBehind) {
  const TreeCase& c = GetParam();
  test::TempDir dir;
  const auto file = dir / "pids";
  RunRequest request = shell(std::string("F='") + file.string() + "'; " + c.script, 1);
  if (c.with_input) request.input = std::string(1 << 20, 'i');
  const auto begin = Clock::now();
  auto outcome = run_process(request);
  EXPECT_LT(Clock::now() - begin, 10s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), *c.message ? std::string(c.message) : std::string(TIMEOUT_MESSAGE));

  const auto pids = pids_in(file);
  ASSERT_EQ(pids.size(), 2u) << test::read_file(file);
  ASSERT_GT(pids[0], 1);
  ASSERT_GT(pids[1], 1);
  // SIGKILL is delivered at once; the grandchild may need a moment to be gone.
  for (int i = 0; i < 100 && (alive(pids[1]) || !live_members(pids[0]).empty()); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(pids[1])) << "the background child " << pids[1] << " survived";
  EXPECT_TRUE(live_members(pids[0]).empty()) << "processes left in the group " << pids[0];
}

INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerEndsTheTree,
    testing::Values(
        TreeCase{"hanging_host", "echo $$ > \"$F\"; sleep 300 & echo $! >> \"$F\"; sleep 300", false, ""},
        TreeCase{"grandchild_holding_the_output_after_exit",
                 "echo $$ > \"$F\"; sleep 300 & echo $! >> \"$F\"; echo started", false, ""},
        TreeCase{"input_never_read", "echo $$ > \"$F\"; sleep 300 & echo $! >> \"$F\"; exec 0<&-; sleep 300",
                 true, "Broken pipe (os error 32)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A run whose output check is satisfied ends there: the outcome is the output so far, and the
// child and what it started are ended whether they were still running or not.
struct CompleteCase {
  const char* name;
  const char* script;  // $F is the file for the pids; "READY" on a line completes the output
  std::string output;  // the expected outcome (always success)
};
void PrintTo(const CompleteCase& c, std::ostream* out) { *out << c.name; }

class RunnerWithOutputCheck : public testing::TestWithParam<CompleteCase> {};

TEST_P(RunnerWithOutputCheck, EndsTheTreeOnceTheOutputIsComplete) {
  const CompleteCase& c = GetParam();
  test::TempDir dir;
  const auto file = dir / "pids";
  RunRequest request = shell(std::string("F='") + file.string() + "'; " + c.script, 60);
  int checks = 0;
  request.output_complete = [&checks](std::string_view output) {
    ++checks;
    return output.find("READY\n") != std::string_view::npos;
  };
  const auto begin = Clock::now();
  auto outcome = run_process(request);
  // Far inside the limit: the run did not wait for the child to end by itself.
  EXPECT_LT(Clock::now() - begin, 30s);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, c.output);
  EXPECT_GE(checks, 1);

  const auto pids = pids_in(file);
  ASSERT_EQ(pids.size(), 2u) << test::read_file(file);
  for (int i = 0; i < 100 && (alive(pids[1]) || !live_members(pids[0]).empty()); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(pids[0])) << "the child " << pids[0] << " survived";
  EXPECT_FALSE(alive(pids[1])) << "the background child " << pids[1] << " survived";
  EXPECT_TRUE(live_members(pids[0]).empty()) << "processes left in the group " << pids[0];
}

INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerWithOutputCheck,
    testing::Values(
        CompleteCase{"answers_and_keeps_running",
                     "echo $$ > \"$F\"; sleep 300 & echo $! >> \"$F\"; echo one; echo READY; sleep 300",
                     "one\nREADY\n"},
        CompleteCase{"answers_in_pieces_and_keeps_running",
                     "echo $$ > \"$F\"; sleep 300 & echo $! >> \"$F\"; printf RE; sleep 0.2; printf 'ADY\\n'; "
                     "echo 'log' >&2; sleep 300",
                     "READY\n"},
        // Complete output wins over the exit status, and the grandchild holding the output open
        // does not hold up the run.
        CompleteCase{"answers_and_fails", "echo $$ > \"$F\"; sleep 300 & echo $! >> \"$F\"; echo READY; exit 3",
                     "READY\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Runner, OutputCheckThatIsNeverSatisfiedLeavesTheUsualOutcome) {
  for (const auto& [script, success, text] : {std::tuple{"echo almost; exit 0", true, "almost\n"},
                                               std::tuple{"echo almost; echo no >&2; exit 2", false, "no"}}) {
    RunRequest request = shell(script);
    request.output_complete = [](std::string_view output) { return output.find("READY") != std::string_view::npos; };
    auto outcome = run_process(request);
    ASSERT_EQ(outcome.has_value(), success) << script;
    EXPECT_EQ(success ? *outcome : outcome.error(), text);
  }
  RunRequest request = shell("echo waiting; exec sleep 30", 1);
  request.output_complete = [](std::string_view) { return false; };
  auto outcome = run_process(request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), TIMEOUT_MESSAGE);
}

TEST(Runner, AddsVariablesToTheInheritedEnvironment) {
  test::EnvGuard inherited("CORVANE_RUNNER_INHERITED", "kept");
  test::EnvGuard replaced("CORVANE_RUNNER_REPLACED", "old");
  RunRequest request = shell(
      "printf '%s|%s|%s|%s|' \"$CORVANE_RUNNER_INHERITED\" \"$CORVANE_RUNNER_REPLACED\" \"$CORVANE_RUNNER_NEW\" "
      "\"${CORVANE_RUNNER_EMPTY-unset}\"; env | grep -c '^CORVANE_RUNNER_REPLACED='");
  request.environment = {{"CORVANE_RUNNER_REPLACED", "new value"},
                         {"CORVANE_RUNNER_NEW", "a=b c\xC3\xA9"},
                         {"CORVANE_RUNNER_EMPTY", ""}};
  auto outcome = run_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "kept|new value|a=b c\xC3\xA9||1\n");

  // Without additions the environment is the setup's own.
  auto plain = run_process(shell("printf '%s' \"$CORVANE_RUNNER_REPLACED\""));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, "old");
}

TEST(Runner, AChildThatExitsNormallyLeavesWhatItStartedRunning) {
  // The background child lets go of the pipes, so the run ends with the shell's own exit.
  auto outcome = run_process(shell("sleep 30 </dev/null >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(outcome) << outcome.error();
  const long pid = std::stol(*outcome);
  ASSERT_GT(pid, 1);
  EXPECT_TRUE(alive(pid));
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST(Runner, KeepsOnlyTheFirstEightMebibytesOfOutput) {
  // The child ignores SIGPIPE, as a Windows program sees a failed write, and exits 0.
  auto outcome = run_process(shell("trap '' PIPE; head -c 10485760 /dev/zero 2>/dev/null; exit 0"));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->size(), MAX_STDOUT_BYTES);
  EXPECT_EQ(outcome->find_first_not_of('\0'), std::string::npos);
}

// A child that writes past the kept limits is read to its end, never stopped by its own writes
// (no SIGPIPE trap here: a closed pipe would kill it), and a failure text built from a long output
// keeps its end and says how much was cut.
struct DrainCase {
  const char* name;
  const char* script;
  bool success;
  std::string_view shown_end;       // what the output (success) or message (failure) ends with
  std::uint64_t stream_bytes;       // failure: the bytes of the stream the message comes from
};
void PrintTo(const DrainCase& c, std::ostream* out) { *out << c.name; }

class RunnerDrainsOutput : public testing::TestWithParam<DrainCase> {};

TEST_P(RunnerDrainsOutput, KeepsTheLimitsWithoutEndingTheChild) {
  const DrainCase& c = GetParam();
  auto outcome = run_process(shell(c.script));
  ASSERT_EQ(outcome.has_value(), c.success) << (outcome ? outcome->substr(0, 200) : outcome.error().substr(0, 200));
  if (c.success) {
    EXPECT_TRUE(outcome->ends_with(c.shown_end));
    return;
  }
  const std::string& message = outcome.error();
  EXPECT_TRUE(message.ends_with(c.shown_end)) << message.substr(0, 200);
  ASSERT_LE(message.size(), MAX_FAILURE_TEXT_BYTES + 40);
  // "[N earlier bytes cut] " and then the last bytes, which with N make up the whole stream.
  ASSERT_TRUE(message.starts_with("[")) << message.substr(0, 80);
  const std::size_t close = message.find(" earlier bytes cut] ");
  ASSERT_NE(close, std::string::npos);
  const std::uint64_t cut = std::stoull(message.substr(1, close - 1));
  EXPECT_EQ(cut + (message.size() - close - std::string_view(" earlier bytes cut] ").size()), c.stream_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerDrainsOutput,
    testing::Values(
        DrainCase{"two_mebibytes_of_log_then_an_answer",
                  "head -c 2097152 /dev/zero | tr '\\0' l >&2; printf answered", true, "answered", 0},
        DrainCase{"ten_mebibytes_of_output_then_exit_zero", "head -c 10485760 /dev/zero; echo done >&2", true,
                  std::string_view("\0\0\0", 3), 0},
        DrainCase{"three_megabytes_of_errors_then_the_reason",
                  "head -c 3000000 /dev/zero | tr '\\0' e >&2; printf 'reason' >&2; exit 4", false, "eeereason",
                  3000006},
        DrainCase{"eight_mebibytes_of_output_and_a_failing_exit",
                  "head -c 8388608 /dev/zero | tr '\\0' o; printf last; exit 1", false, "ooolast", 8388612},
        DrainCase{"long_error_within_the_kept_part", "head -c 20000 /dev/zero | tr '\\0' x >&2; exit 2", false,
                  "xxx", 20000}),
    [](const auto& info) { return std::string(info.param.name); });

// A run that asks for it (host commands) gets the line that names the error first; any other keeps
// the text in its order.
TEST(Runner, ErrorLineFirstWhenAsked) {
  struct Case {
    const char* name;
    const char* script;
    std::string asked;      // the message with error_line_first
    std::string as_it_was;  // without
  };
  const std::vector<Case> cases = {
      {"a warning before and a backtrace after",
       "printf 'WARNING: proceeding, even though we could not create PATH aliases\\n"
       "Error: marketplace root does not contain a supported manifest\\n\\nStack backtrace:\\n  0: x\\n' >&2; exit 1",
       "Error: marketplace root does not contain a supported manifest\n"
       "WARNING: proceeding, even though we could not create PATH aliases\n\nStack backtrace:\n  0: x",
       "WARNING: proceeding, even though we could not create PATH aliases\n"
       "Error: marketplace root does not contain a supported manifest\n\nStack backtrace:\n  0: x"},
      {"the first of two error lines, any letter case", "printf 'note\\n  error: first\\nError: second\\n' >&2; exit 1",
       "error: first\nnote\nError: second", "note\n  error: first\nError: second"},
      {"else the last non-empty line", "printf 'warming up\\ncannot reach the kit\\n \\n' >&2; exit 1",
       "cannot reach the kit\nwarming up", "warming up\ncannot reach the kit"},
      {"one line", "printf '  Error: alone \\n' >&2; exit 1", "Error: alone", "Error: alone"},
  };
  for (const Case& c : cases) {
    RunRequest request = shell(c.script);
    EXPECT_EQ(run_process(request).error(), c.as_it_was) << c.name;
    request.error_line_first = true;
    EXPECT_EQ(run_process(request).error(), c.asked) << c.name;
  }
}

// The error line stays first when the rest must be cut to the cap: the rest keeps its end, after
// the note of how many bytes of the stream are not shown.
TEST(Runner, ErrorLineStaysFirstWhenTheRestIsCut) {
  RunRequest request =
      shell("printf 'WARNING: w\\nError: the reason\\n' >&2; head -c 20000 /dev/zero | tr '\\0' b >&2; exit 1");
  request.error_line_first = true;
  auto outcome = run_process(request);
  ASSERT_FALSE(outcome);
  const std::string& message = outcome.error();
  ASSERT_TRUE(message.starts_with("Error: the reason\n[")) << message.substr(0, 80);
  EXPECT_TRUE(message.ends_with("bbb"));
  EXPECT_LE(message.size(), MAX_FAILURE_TEXT_BYTES + 40);
  const std::size_t open = message.find('['), close = message.find(" earlier bytes cut] ");
  ASSERT_NE(close, std::string::npos);
  const std::uint64_t cut = std::stoull(message.substr(open + 1, close - open - 1));
  const std::uint64_t shown = std::string_view("Error: the reason").size() +
                              (message.size() - close - std::string_view(" earlier bytes cut] ").size());
  EXPECT_EQ(cut + shown, std::string_view("WARNING: w\nError: the reason\n").size() + 20000);
}

// A setup that dies while its child runs takes the child with it: the helper process below stands
// for the setup, runs a long child and is killed.
TEST(Runner, TheChildEndsWhenTheSetupDies) {
  test::TempDir dir;
  const fs::path pid_file = dir / "child.pid";
  const pid_t setup = ::fork();
  ASSERT_GE(setup, 0);
  if (setup == 0) {
    (void)run_process(shell("echo $$ > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() + ".tmp' '" +
                                pid_file.string() + "' && exec sleep 60",
                            120));
    ::_exit(0);
  }
  // The child's id, once it is written whole (the rename): polled, the helper's own exit meaning failure.
  std::string text;
  for (int status = 0; text.empty(); std::this_thread::sleep_for(10ms)) {
    if (fs::exists(pid_file)) text = test::read_file(pid_file);
    ASSERT_EQ(::waitpid(setup, &status, WNOHANG), 0) << "the helper ended before its child started";
  }
  const pid_t child = static_cast<pid_t>(std::stol(text));
  ASSERT_GT(child, 1);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0) << "the child runs";
  ::kill(setup, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(setup, &status, 0), setup);
  // The pidfd becomes readable when the child has ended; a child left running would sleep a minute.
  pollfd fds{pidfd, POLLIN, 0};
  const int ready = ::poll(&fds, 1, 30000);
  ::close(pidfd);
  EXPECT_EQ(ready, 1) << "the child outlived its setup";
  if (ready != 1) ::kill(child, SIGKILL);
}

// Every way a run fails comes back as its kind, with what the caller needs to say what happened.
TEST(Runner, GivesTheKindOfFailure) {
  RunRequest missing_program;
  missing_program.program = "/nonexistent/tool";
  auto missing = run_child_process(missing_program);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RunFailureKind::cannot_start);
  EXPECT_EQ(missing.error().message(), "Cannot start /nonexistent/tool: No such file or directory (os error 2)");

  auto silent = run_child_process(shell("exit 3"));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, RunFailureKind::exit_code);
  EXPECT_EQ(silent.error().exit_code, 3);
  EXPECT_EQ(silent.error().message(), "");

  auto loud = run_child_process(shell("echo out; echo '  why  ' >&2; exit 5"));
  ASSERT_FALSE(loud);
  EXPECT_EQ(loud.error().exit_code, 5);
  EXPECT_EQ(loud.error().error_text, "why");
  EXPECT_EQ(loud.error().output_text, "out");

  auto slow = run_child_process(shell("exec sleep 30", 1));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, RunFailureKind::timed_out);
  EXPECT_EQ(slow.error().message(), TIMEOUT_MESSAGE);

  // A child that closes its input and ends at once: its exit code, not the broken pipe, however
  // the write and the exit race.
  for (int i = 0; i < 5; ++i) {
    RunRequest request = shell("exec 0<&-; echo gone >&2; exit 3");
    request.input = std::string(1 << 20, 'i');
    auto closed = run_child_process(request);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, RunFailureKind::exit_code);
    EXPECT_EQ(closed.error().exit_code, 3);
    EXPECT_EQ(closed.error().message(), "gone");
  }

  RunRequest stays = shell("exec 0<&-; exec sleep 30", 5);
  stays.input = std::string(1 << 20, 'i');
  auto broken = run_child_process(stays);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, RunFailureKind::input_write);
  EXPECT_EQ(broken.error().message(), "Broken pipe (os error 32)");
}

TEST(Runner, DeliversInputAndClosesIt) {
  RunRequest request;
  request.program = "/bin/cat";
  request.input = std::string("line one\nline two\n\0tail", 23);
  auto outcome = run_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, *request.input);
}

TEST(Runner, DeliversInputLargerThanAPipeWhileTheChildAnswers) {
  RunRequest request;
  request.program = "/bin/cat";
  request.input = std::string(1 << 20, 'i');
  auto outcome = run_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->size(), request.input->size());
}

TEST(Runner, InputToAChildThatNeverReadsEndsWithAnErrorNotACrash) {
  RunRequest request = shell("exec 0<&-; sleep 0.2; exit 0");
  request.input = std::string(1 << 20, 'i');
  auto outcome = run_process(request);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Broken pipe (os error 32)");
}

TEST(Runner, WithoutInputStandardInputIsTheNullDevice) {
  auto outcome = run_process(shell("cat; readlink /proc/self/fd/0"));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "/dev/null\n");
}

TEST(Runner, HonoursTheWorkingFolder) {
  test::TempDir dir;
  RunRequest request = shell("pwd -P");
  request.working_folder = dir.path();
  auto outcome = run_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Runner, PassesArgumentsUnchanged) {
  RunRequest request;
  request.program = "/usr/bin/printf";
  request.arguments = {"[%s]", "", "two words", "tab\there", "quote\"d", "back\\slash\\"};
  auto outcome = run_process(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "[][two words][tab\there][quote\"d][back\\slash\\]");
}

TEST(Runner, ChildInheritsOnlyItsThreeStandardDescriptors) {
  // A descriptor this process holds without close-on-exec must not reach the child either.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  auto outcome = run_process(shell("ls /proc/self/fd"));
  ::close(leaky[0]);
  ::close(leaky[1]);
  ASSERT_TRUE(outcome) << outcome.error();
  // `ls` itself holds one more descriptor for the folder it lists.
  std::set<std::string> fds;
  std::size_t at = 0;
  while (at < outcome->size()) {
    auto end = outcome->find('\n', at);
    fds.insert(outcome->substr(at, end - at));
    at = end + 1;
  }
  fds.erase("0");
  fds.erase("1");
  fds.erase("2");
  EXPECT_LE(fds.size(), 1u) << *outcome;
}

TEST(Runner, ChildGetsTheDefaultPipeSignal) {
  auto outcome = run_process(shell("grep SigIgn /proc/self/status"));
  ASSERT_TRUE(outcome) << outcome.error();
  // SIGPIPE is signal 13: bit 0x1000 of the ignored mask.
  const std::string mask = outcome->substr(outcome->find_last_of("\t ") + 1);
  EXPECT_EQ(std::stoull(mask, nullptr, 16) & 0x1000, 0u) << *outcome;
}

TEST(Runner, OverlappingRunsFromManyThreadsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([i, &results] {
      auto outcome = run_process(shell("sleep 0.1; echo run" + std::to_string(i)));
      results[i] = outcome ? *outcome : "error: " + outcome.error();
    });
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], "run" + std::to_string(i) + "\n");
}

}  // namespace
}  // namespace corvane
