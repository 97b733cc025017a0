// The child process runner on POSIX: posix_spawn with pipes, the child leading its own process
// group, two output readers, a bounded wait on the child through a pidfd (or short sleeps where
// the kernel has none).
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/os.h"
#include "platform/output_capture.h"

extern char** environ;

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds POLL_INTERVAL{40};

// A descriptor closed when the holder goes; -1 holds nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { close(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close-on-exec. The child's end is kept above 2 so that the dup2 onto 0, 1 or 2
// never overwrites another pipe end when the setup itself runs with a standard stream closed.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os::system_error_text(errno));
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  for (Fd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(os::system_error_text(errno));
    *end = Fd(moved);
  }
  return pipe;
}

// Reads `fd` until end of file, an error, or until `cancel` becomes readable or hung up (the
// runner gave up on this run), or, for the `watched` reader, until the capture's check finds the
// output complete. Bytes past `limit` are read and dropped (see StreamBytes), so a child that
// writes more than is kept never blocks or fails on its writes. Closes `fd` when it stops.
void read_output(Fd fd, std::size_t limit, StreamBytes& bytes, int cancel, OutputCapture& capture, bool watched) {
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {cancel, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    const std::size_t kept = bytes.head.size();
    bytes.add(buffer, static_cast<std::size_t>(n), limit);
    if (watched && bytes.head.size() != kept && capture.out_grew()) break;
  }
  fd.close();
  capture.reader_done();
}

// Collects the ended (or ending) child so that no zombie is left; EINTR is retried.
void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The exit code of a child that waitid reported as ended.
int exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return 128 + info.si_status;
  return 1;
}

// Whether the child has ended, without reaping it: while it is unreaped its id can name no other
// process and no other process group, so the group can still be signalled safely.
Result<bool> child_ended(pid_t pid, siginfo_t& info) {
  for (;;) {
    info = {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return fail(os::system_error_text(errno));
  }
}

// Ends the child and everything in its process group, then reaps the child. The group's id is the
// child's own (it was spawned as the group's leader) and the child is not reaped yet, so the
// signal reaches only processes of this run. A descendant that left the group (setsid) is out of
// reach; the readers' cancel pipe keeps it from holding up the run.
void end_tree(pid_t pid) {
  if (pid <= 1) return;
  ::kill(-pid, SIGKILL);  // ESRCH when the whole group has just ended is fine
  // The child itself too, should it have moved to another group: the reap below must not wait.
  ::kill(pid, SIGKILL);
  reap(pid);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // always close-on-exec
#else
  (void)pid;
  return -1;
#endif
}

// Waits at most `limit` for the child to end: on its pidfd when there is one, else by sleeping a
// few milliseconds (the caller asks waitpid afterwards either way).
void wait_for_exit(int pidfd, milliseconds limit) {
  if (limit <= milliseconds::zero()) return;
  if (pidfd >= 0) {
    pollfd fds{pidfd, POLLIN, 0};
    ::poll(&fds, 1, static_cast<int>(limit.count()));  // EINTR just ends this wait early
    return;
  }
  std::this_thread::sleep_for(std::min(limit, milliseconds(2)));
}

// Writes all of `input` to the non-blocking `fd` before `deadline`. SIGPIPE is blocked on this
// thread meanwhile, and one raised by this write is taken back, so that a child that closed its
// input gives EPIPE here and never ends the setup.
enum class WriteEnd { done, failed, timed_out };
WriteEnd write_input(int fd, std::string_view input, Clock::time_point deadline, std::string& error) {
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  WriteEnd end = WriteEnd::done;
  while (!input.empty()) {
    ssize_t n = ::write(fd, input.data(), input.size());
    if (n > 0) {
      input.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      error = "failed to write whole buffer";
      end = WriteEnd::failed;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int code = errno;
      if (code == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      error = os::system_error_text(code);
      end = WriteEnd::failed;
      break;
    }
    // The pipe is full: wait until the child reads, but not past the time limit.
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left < milliseconds::zero()) {
      end = WriteEnd::timed_out;
      break;
    }
    pollfd fds{fd, POLLOUT, 0};
    ::poll(&fds, 1, static_cast<int>(std::min(left, POLL_INTERVAL).count()) + 1);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return end;
}

// One started child with its readers. Whatever way a run ends, the destructor leaves no reader
// running and no pipe open: unfinished readers are told to stop and are joined.
class Run {
 public:
  ~Run() { stop(); }  // wakes readers still waiting on a pipe a grandchild holds open

  Result<void> start_readers(Fd out, Fd err, std::function<bool(std::string_view)> check) {
    capture_.watch_out(std::move(check));
    auto cancel = make_pipe();
    if (!cancel) return fail(cancel.error());
    cancel_read_ = std::move(cancel->read);
    cancel_write_ = std::move(cancel->write);
    try {
      readers_[0] = std::thread(read_output, std::move(out), MAX_STDOUT_BYTES, std::ref(capture_.out_buffer()),
                                cancel_read_.get(), std::ref(capture_), true);
      readers_[1] = std::thread(read_output, std::move(err), MAX_STDERR_BYTES, std::ref(capture_.err_buffer()),
                                cancel_read_.get(), std::ref(capture_), false);
    } catch (const std::system_error& e) {
      return fail(os::system_error_text(e.code().value()));
    }
    return {};
  }

  // Whether both readers finished, or the output was found complete, before `deadline`.
  bool wait_readers(Clock::time_point deadline) {
    return capture_.wait(deadline);
  }

  // Whether the request's check found the output complete.
  bool complete() { return capture_.complete(); }

  // Tells unfinished readers to stop and joins both.
  void stop() {
    cancel_write_.close();
    for (auto& reader : readers_)
      if (reader.joinable()) reader.join();
  }

  // Only after wait_readers gave true with both readers finished, or after stop.
  const StreamBytes& out() const { return capture_.out(); }
  const StreamBytes& err() const { return capture_.err(); }

 private:
  OutputCapture capture_;
  Fd cancel_read_, cancel_write_;
  std::thread readers_[2];
};

// The setup's environment as "NAME=value" texts, with `added` replacing variables of the same name
// and the rest appended.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& added) {
  auto replaced = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return std::any_of(added.begin(), added.end(), [&](const auto& pair) { return pair.first == name; });
  };
  std::vector<std::string> texts;
  for (char** entry = environ; entry && *entry; ++entry)
    if (!replaced(*entry)) texts.emplace_back(*entry);
  for (const auto& [name, value] : added) texts.push_back(name + "=" + value);
  return texts;
}

struct Spawned {
  pid_t pid = -1;
  Fd input;   // our end of the child's standard input, when input was given
  Fd out;     // our ends of its standard output and error
  Fd err;
};

// On failure the system error text of what could not be made or started.
Result<Spawned> spawn_child(const RunRequest& request) {
  Spawned child;
  Pipe in_pipe, out_pipe, err_pipe;
  for (Pipe* pipe : {&out_pipe, &err_pipe}) {
    auto made = make_pipe();
    if (!made) return fail(made.error());
    *pipe = std::move(*made);
  }
  if (request.input) {
    auto made = make_pipe();
    if (!made) return fail(made.error());
    in_pipe = std::move(*made);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  if (request.input) posix_spawn_file_actions_adddup2(&actions, in_pipe.read.get(), 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.write.get(), 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Also a descriptor that another thread opened without close-on-exec stays with the setup.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  if (request.working_folder)
    posix_spawn_file_actions_addchdir_np(&actions, request.working_folder->c_str());

  // The setup ignores SIGPIPE; its children get the default disposition and an empty mask.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  // The child leads a process group of its own, so that a time-out can end what it started too.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argument_texts;
  argument_texts.reserve(request.arguments.size() + 1);
  argument_texts.push_back(request.program.native());
  for (const auto& argument : request.arguments) argument_texts.push_back(argument);
  std::vector<char*> argv;
  for (auto& text : argument_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  // glibc reports a failed exec (missing file, no permission, not an executable) here, after
  // having reaped the short-lived child itself.
  std::vector<std::string> environment_texts;
  std::vector<char*> envp;
  if (!request.environment.empty()) {
    environment_texts = environment_with(request.environment);
    for (auto& text : environment_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
  }
  int code = ::posix_spawn(&child.pid, request.program.c_str(), &actions, &attributes, argv.data(),
                           envp.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (code != 0) return fail(os::system_error_text(code));

  child.input = std::move(in_pipe.write);
  child.out = std::move(out_pipe.read);
  child.err = std::move(err_pipe.read);
  return child;  // the child's ends close here, so the readers see end of file when it ends
}

// The spawned child until it is reaped. Leaving scope without `reap_only` ends its whole tree.
class ChildTree {
 public:
  explicit ChildTree(pid_t pid) : pid_(pid) {}
  ChildTree(const ChildTree&) = delete;
  ChildTree& operator=(const ChildTree&) = delete;
  ~ChildTree() { end(); }

  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ > 0) end_tree(std::exchange(pid_, -1));
  }
  // Reaps an ended child and leaves whatever it started alone.
  void reap_only() {
    if (pid_ > 0) reap(std::exchange(pid_, -1));
  }

 private:
  pid_t pid_;
};

// Waits for the child to end, checking the limit and the run's output check at least every polling
// interval. Gives its exit code, or none once strictly more than `limit` has passed since `start`
// or the output was found complete. The child stays unreaped.
Result<std::optional<int>> wait_with_limit(const ChildTree& child, int pidfd, Clock::time_point start,
                                           Clock::duration limit, Run& run) {
  for (;;) {
    siginfo_t info;
    auto ended = child_ended(child.pid(), info);
    if (!ended) return fail(ended.error());
    if (*ended) return exit_code_of(info);
    const auto elapsed = Clock::now() - start;
    if (elapsed > limit || run.complete()) return std::optional<int>();
    // One millisecond past the limit, so that the next check sees "strictly more".
    auto to_limit = std::chrono::ceil<milliseconds>(limit - elapsed) + milliseconds(1);
    wait_for_exit(pidfd, std::min(POLL_INTERVAL, to_limit));
  }
}

}  // namespace

RunOutcome<std::string> run_child_process(const RunRequest& request) {
  auto failed = [&](RunFailureKind kind, std::string system_error = {}) {
    return run_failure(kind, request.program, std::move(system_error));
  };
  auto spawned = spawn_child(request);
  if (!spawned) return failed(RunFailureKind::cannot_start, spawned.error());
  // Declared before the readers, so that on every early return the readers are stopped and
  // joined first and the child's tree is ended and reaped after them.
  ChildTree child(spawned->pid);
  Fd pidfd(open_pidfd(child.pid()));

  // The readers run before the input is written, so a child that answers while it reads can
  // never fill its output pipe and stall our write.
  Run run;
  if (auto started = run.start_readers(std::move(spawned->out), std::move(spawned->err), request.output_complete);
      !started)
    return failed(RunFailureKind::cannot_start, started.error());
  const auto start = Clock::now();
  const auto limit = std::chrono::seconds(request.timeout_seconds);
  const auto deadline = start + limit;

  if (request.input) {
    ::fcntl(spawned->input.get(), F_SETFL, ::fcntl(spawned->input.get(), F_GETFL) | O_NONBLOCK);
    std::string error;
    WriteEnd written = write_input(spawned->input.get(), *request.input, deadline, error);
    spawned->input.close();
    if (written == WriteEnd::timed_out) {
      child.end();
      return failed(RunFailureKind::timed_out);
    }
    if (written == WriteEnd::failed) {
      // A child that stopped reading has usually ended or is ending: its exit code says more than
      // the broken pipe. One that keeps running without its input would only wait; its tree is
      // ended before the failure returns.
      const auto grace = std::min(deadline, Clock::now() + std::chrono::seconds(1)) - start;
      auto exit_code = wait_with_limit(child, pidfd.get(), start, grace, run);
      if (exit_code && *exit_code && **exit_code != 0 && run.wait_readers(Clock::now() + POLL_INTERVAL)) {
        child.reap_only();
        return process_outcome(**exit_code, run.out(), run.err());
      }
      child.end();
      return failed(RunFailureKind::input_write, error);
    }
  }

  auto exit_code = wait_with_limit(child, pidfd.get(), start, limit, run);
  if (!exit_code) return failed(RunFailureKind::wait_failed, exit_code.error());

  // Whatever the child wrote before it ended is in the pipes; the readers get until the limit, and
  // at least one polling interval, to take it. Past that a process the child started still holds
  // a pipe, and the run is a time-out like any other: the tree is ended.
  if (*exit_code && !run.complete() && run.wait_readers(std::max(deadline, Clock::now() + POLL_INTERVAL)) &&
      !run.complete()) {
    child.reap_only();
    return process_outcome(**exit_code, run.out(), run.err());
  }
  // Complete output, or the limit has passed: the tree is ended either way.
  child.end();
  run.stop();
  if (run.complete()) return process_outcome(0, run.out(), run.err());
  return failed(RunFailureKind::timed_out);
}

}  // namespace corvane
