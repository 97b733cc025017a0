// What the child process runner adds to starting a program: run_process on /bin/true against a
// bare posix_spawn + waitpid of the same program, measured in the same run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/process.h"

// Times four ways of running a short-lived child process, in two pairs, and prints each pair's
// ratio and difference. main hands the functions below to mean_ms as plain pointers; each runs one
// child and returns whether that worked. The rounds add up one mean per case, which main averages
// before printing. A failed timed run ends the program, so no figures come from partial results.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* PROGRAM = "/bin/true";

// Mean milliseconds per call of `once`. The warm-up is neither timed nor checked and repeats on
// each call: 500 iterations give each case five batches of 20 warm-up and 100 timed runs.
double mean_ms(int iterations, bool (*once)()) {
  for (int i = 0; i < 20; ++i) once();  // warm the page cache and the allocator
  const auto begin = Clock::now();
  for (int i = 0; i < iterations; ++i)
    if (!once()) {
      std::fprintf(stderr, "a run failed\n");
      std::exit(1);
    }
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count() / iterations;
}

bool bare_spawn() {
  char* argv[] = {const_cast<char*>(PROGRAM), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, PROGRAM, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool runner() {
  corvane::RunRequest request;
  request.program = PROGRAM;
  request.timeout_seconds = 10;
  return run_process(request).has_value();
}

bool runner_with_input() {
  corvane::RunRequest request;
  request.program = "/bin/cat";
  request.input = std::string(400, 'x');  // about the size of the probe's message block
  request.timeout_seconds = 10;
  auto outcome = run_process(request);
  // cat echoes its input, so getting 400 bytes back shows the input went in and the output was
  // captured.
  return outcome && outcome->size() == 400;
}

bool bare_spawn_cat() {
  char* argv[] = {const_cast<char*>("/bin/cat"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With an empty stdin cat ends at once; an inherited terminal would leave it waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int code = posix_spawn(&pid, "/bin/cat", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 500;
  // Interleave the two, so that a change in machine load touches both alike.
  double bare = 0, run = 0, bare_cat = 0, run_cat = 0;
  constexpr int rounds = 5;
  for (int round = 0; round < rounds; ++round) {
    bare += mean_ms(iterations / rounds, bare_spawn);
    run += mean_ms(iterations / rounds, runner);
    bare_cat += mean_ms(iterations / rounds, bare_spawn_cat);
    run_cat += mean_ms(iterations / rounds, runner_with_input);
  }
  // Rounds have equal run counts, so the mean of their means is the overall mean.
  bare /= rounds;
  run /= rounds;
  bare_cat /= rounds;
  run_cat /= rounds;
  std::printf("iterations per case: %d\n", iterations);
  std::printf("bare posix_spawn + waitpid of %s: %.3f ms\n", PROGRAM, bare);
  std::printf("run_process of %s:                %.3f ms\n", PROGRAM, run);
  std::printf("  ratio %.2f, overhead %.3f ms per run\n", run / bare, run - bare);
  std::printf("bare posix_spawn + waitpid of /bin/cat: %.3f ms\n", bare_cat);
  std::printf("run_process of /bin/cat with 400 bytes: %.3f ms\n", run_cat);
  // This overhead includes moving 400 bytes in and out, which the bare cat run does not do.
  std::printf("  ratio %.2f, overhead %.3f ms per run\n", run_cat / bare_cat, run_cat - bare_cat);
  return 0;
}
