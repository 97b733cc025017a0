// The child process steps on POSIX (child_steps.h): a warden process forked to lead the run's
// process group, which starts the program with pipes and ends the group when the setup dies; two
// output readers; a bounded wait on the warden through a pidfd (or short sleeps where the kernel
// has none).
#include "platform/child_steps.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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

namespace corvane::child {

using std::chrono::milliseconds;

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

namespace {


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
void end_group(pid_t pid) {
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
void wait_on_pidfd(int pidfd, milliseconds limit) {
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
WriteEnd write_to_child(int fd, std::string_view input, Clock::time_point deadline, std::string& error) {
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


// What the child needs between fork and exec, all made before the fork: the child of a process
// with other threads may only make async-signal-safe calls until it execs.
struct ChildSetup {
  pid_t parent = -1;
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* folder = nullptr;  // the working folder, or none
  int input = -1;                // the child's end of the input pipe, or -1 for the null device
  int output = -1;
  int error = -1;
  int report = -1;               // where a failure before exec is written (close-on-exec)
};

// Writes the failed call's errno to the report pipe and ends the child.
[[noreturn]] void child_failed(int report) {
  const int code = errno;
  ssize_t ignored = ::write(report, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

// Closes every descriptor from `first` on except `kept`; async-signal-safe.
bool close_all_from(int first, int kept) {
  auto close_range = [](unsigned from, unsigned to) {
    return from > to || ::syscall(SYS_close_range, from, to, 0U) == 0;
  };
  if (close_range(first, kept - 1) && close_range(kept + 1, ~0U)) return true;
  // A kernel without close_range (before 5.9): one by one up to the descriptor limit.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < (limit > 0 ? limit : 1024); ++fd)
    if (fd != kept) ::close(static_cast<int>(fd));
  return true;
}

// Runs in the forked child; only async-signal-safe calls. The forked process leads the run's
// process group and stays as its warden: it starts the program in the group, waits for it and
// ends with its exit code (128 + signal for a program ended by one), and should the thread that
// started it end (the setup died) it ends the whole group. The program itself, when it is a
// launcher that starts the real host command as its own child, can thus never leave that command
// running after the setup.
[[noreturn]] void exec_child(const ChildSetup& setup) {
  // The group lets a time-out, and the setup's death, end what the program started too.
  if (::setpgid(0, 0) != 0) child_failed(setup.report);
  // SIGTERM when the thread that forked it ends: with the setup process, since the run's thread
  // keeps running until this process is collected. A parent that died before this call left it
  // to another process: then it ends here.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) child_failed(setup.report);
  if (::getppid() != setup.parent) ::_exit(127);
  int input = setup.input;
  if (input < 0 && (input = ::open("/dev/null", O_RDONLY)) < 0) child_failed(setup.report);
  // The pipe ends are above 2 (make_pipe), so no dup2 overwrites another end.
  if (::dup2(input, 0) < 0 || ::dup2(setup.output, 1) < 0 || ::dup2(setup.error, 2) < 0)
    child_failed(setup.report);
  // This process never execs, so close-on-exec closes nothing here: every other descriptor the
  // setup holds (our pipe ends, the lock, sockets) is closed now, all but the report's write end.
  if (!close_all_from(3, setup.report)) child_failed(setup.report);
  if (setup.folder && ::chdir(setup.folder) != 0) child_failed(setup.report);
  ::signal(SIGCHLD, SIG_DFL);  // the program's end must be noticed, never discarded

  // Every signal is still blocked here (see start); the program gets an empty mask.
  const pid_t program = ::fork();
  if (program == 0) {
    // The setup ignores SIGPIPE; its children get the default disposition.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(setup.program, setup.argv, setup.envp);
    child_failed(setup.report);
  }
  if (program < 0) child_failed(setup.report);
  // Only the program holds the pipes and the report's write end from now on.
  ::close(setup.report);
  ::close(0);
  ::close(1);
  ::close(2);
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGTERM);
  for (;;) {
    siginfo_t info;
    const int got = ::sigwaitinfo(&wanted, &info);
    if (got == SIGTERM) ::kill(-::getpid(), SIGKILL);  // the group, this process with it
    if (got != SIGCHLD) continue;
    int status = 0;
    if (::waitpid(program, &status, WNOHANG) != program) continue;  // stopped or continued
    // The system call itself: this copy of a multi-threaded process never execs, and an exit
    // through the C library lets instrumentation (a thread sanitizer's report count) change the
    // status the program ended with.
    ::syscall(SYS_exit_group, WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1);
    __builtin_unreachable();
  }
}

}  // namespace

struct ChildRun::State {
  pid_t pid = -1;  // the child until it is collected
  Fd pidfd;
  Fd input;        // our end of the child's standard input, when input was given
  Fd out;          // our ends of its standard output and error, until the readers take them
  Fd err;
  Fd cancel_read;  // closing cancel_write tells the readers to stop
  Fd cancel_write;
  std::thread readers[2];
};

void ChildRun::StateDeleter::operator()(State* state) const { delete state; }

Result<void> ChildRun::start(const RunRequest& request) {
  auto state = std::unique_ptr<State, StateDeleter>(new State);
  Pipe in_pipe, out_pipe, err_pipe, report_pipe;
  for (Pipe* pipe : {&out_pipe, &err_pipe, &report_pipe}) {
    auto made = make_pipe();
    if (!made) return fail(made.error());
    *pipe = std::move(*made);
  }
  if (request.input) {
    auto made = make_pipe();
    if (!made) return fail(made.error());
    in_pipe = std::move(*made);
  }

  std::vector<std::string> argument_texts;
  argument_texts.reserve(request.arguments.size() + 1);
  argument_texts.push_back(request.program.native());
  for (const auto& argument : request.arguments) argument_texts.push_back(argument);
  std::vector<char*> argv;
  for (auto& text : argument_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment_texts;
  std::vector<char*> envp;
  if (!request.environment.empty()) {
    environment_texts = environment_with(request.environment);
    for (auto& text : environment_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
  }

  ChildSetup setup;
  setup.parent = ::getpid();
  setup.program = request.program.c_str();
  setup.argv = argv.data();
  setup.envp = envp.empty() ? environ : envp.data();
  setup.folder = request.working_folder ? request.working_folder->c_str() : nullptr;
  setup.input = request.input ? in_pipe.read.get() : -1;
  setup.output = out_pipe.write.get();
  setup.error = err_pipe.write.get();
  setup.report = report_pipe.write.get();

  // Every signal is blocked across the fork, so no handler of the setup's runs in the child.
  sigset_t all, old_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(setup);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) return fail(os::system_error_text(fork_error));

  // The report pipe ends with a successful exec (close-on-exec), or carries why it failed.
  report_pipe.write.close();
  int code = 0;
  ssize_t n;
  while ((n = ::read(report_pipe.read.get(), &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof code)) {
    reap(pid);
    return fail(os::system_error_text(code));
  }
  state->pid = pid;
  state->pidfd = Fd(open_pidfd(pid));
  state->input = std::move(in_pipe.write);
  state->out = std::move(out_pipe.read);
  state->err = std::move(err_pipe.read);
  state_ = std::move(state);
  return {};  // the child's ends close here, so the readers see end of file when it ends
}

Result<void> ChildRun::start_readers(OutputCapture& capture) {
  auto cancel = make_pipe();
  if (!cancel) return fail(cancel.error());
  State& state = *state_;
  state.cancel_read = std::move(cancel->read);
  state.cancel_write = std::move(cancel->write);
  try {
    state.readers[0] = std::thread(read_output, std::move(state.out), MAX_STDOUT_BYTES,
                                   std::ref(capture.out_buffer()), state.cancel_read.get(), std::ref(capture), true);
    state.readers[1] = std::thread(read_output, std::move(state.err), MAX_STDERR_BYTES,
                                   std::ref(capture.err_buffer()), state.cancel_read.get(), std::ref(capture), false);
  } catch (const std::system_error& e) {
    return fail(os::system_error_text(e.code().value()));
  }
  return {};
}

WriteEnd ChildRun::write_input(std::string_view input, Clock::time_point deadline, std::string& error) {
  Fd& fd = state_->input;
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  const WriteEnd end = write_to_child(fd.get(), input, deadline, error);
  fd.close();
  return end;
}

Result<std::optional<int>> ChildRun::wait_exit(milliseconds up_to) {
  wait_on_pidfd(state_->pidfd.get(), up_to);
  siginfo_t info;
  auto ended = child_ended(state_->pid, info);
  if (!ended) return fail(ended.error());
  if (!*ended) return std::optional<int>();
  return exit_code_of(info);
}

void ChildRun::end_tree() {
  if (state_ && state_->pid > 0) end_group(std::exchange(state_->pid, -1));
}

void ChildRun::release() {
  if (state_ && state_->pid > 0) reap(std::exchange(state_->pid, -1));
}

void ChildRun::stop_readers() {
  if (!state_) return;
  state_->cancel_write.close();  // wakes readers still waiting on a pipe a grandchild holds open
  for (auto& reader : state_->readers)
    if (reader.joinable()) reader.join();
}

}  // namespace corvane::child
