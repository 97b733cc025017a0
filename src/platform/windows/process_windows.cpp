// The child process runner on Windows: CreateProcessW with pipes and no console window, only the
// child's own three handles inherited, the child placed in a job object of its own before it runs,
// two output readers and an input write bounded by the time limit. Our ends of the pipes are
// overlapped, so that no read or write of ours can block past the moment the run gives up on it.
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/os.h"
#include "platform/output_capture.h"
#include "platform/windows/wide.h"
#include "platform/windows_rules.h"

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds POLL_INTERVAL{40};
constexpr DWORD PIPE_BUFFER_BYTES = 65536;

// A handle closed when it goes out of scope unless it was released.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (*this) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Milliseconds until `deadline`, rounded up and one past it (so that a wait that ends there sees
// "strictly more"), within what a wait call takes.
DWORD wait_ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count() + 1;
  return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

// ---- pipes ----------------------------------------------------------------------------------

// A pipe between us and the child: our end overlapped, the child's end an ordinary synchronous,
// inheritable handle. Anonymous pipes cannot be overlapped, so this is a named pipe with a name
// no other pipe has, open to one client, which is the child's end opened at once.
Result<void> make_pipe(OwnedHandle& ours, OwnedHandle& theirs, bool child_reads) {
  static std::atomic<unsigned long> counter = 0;
  std::array<std::uint8_t, 8> random {};
  os::random_bytes(random);
  char name[128];
  std::snprintf(name, sizeof name, "\\\\.\\pipe\\corvane-run-%lu-%lu-%02x%02x%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(::GetCurrentProcessId()), ++counter, random[0], random[1], random[2],
                random[3], random[4], random[5], random[6], random[7]);
  const std::wstring wide_name = os::win::to_wide(name);

  const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  OwnedHandle server(::CreateNamedPipeW(wide_name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                        PIPE_BUFFER_BYTES, PIPE_BUFFER_BYTES, 0, nullptr));
  if (!server) return fail(os::system_error_text(os::last_error()));
  SECURITY_ATTRIBUTES inherit {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // The same rights an anonymous pipe's ends carry.
  const DWORD access = child_reads ? GENERIC_READ | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  OwnedHandle client(::CreateFileW(wide_name.c_str(), access, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!client) return fail(os::system_error_text(os::last_error()));
  ours = std::move(server);
  theirs = std::move(client);
  return {};
}

// ---- readers --------------------------------------------------------------------------------

// Reads `pipe` until the child's end closes, an error, or until `stop` is set (the run gave up on
// it). A read that gives zero bytes is a zero-length write by the child, not the end. Bytes past
// `limit` are read and dropped (see StreamBytes), so a child that writes more than is kept never
// blocks or fails on its writes. The `watched` reader also stops once the capture's check finds
// the output complete. Closes `pipe` when it stops.
void read_output(OwnedHandle pipe, std::size_t limit, StreamBytes& bytes, HANDLE stop, OutputCapture& capture,
                 bool watched) {
  char buffer[65536];
  OwnedHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  while (done) {
    OVERLAPPED request {};
    request.hEvent = done.get();
    if (!::ReadFile(pipe.get(), buffer, sizeof buffer, nullptr, &request) && ::GetLastError() != ERROR_IO_PENDING)
      break;  // ERROR_BROKEN_PIPE: every holder of the child's end has closed it
    const HANDLE events[2] = {done.get(), stop};
    if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
      // The buffer and the request must outlive the read: cancel it and wait for it to settle.
      DWORD ignored = 0;
      ::CancelIoEx(pipe.get(), &request);
      ::GetOverlappedResult(pipe.get(), &request, &ignored, TRUE);
      break;
    }
    DWORD read = 0;
    if (!::GetOverlappedResult(pipe.get(), &request, &read, FALSE)) break;
    const std::size_t kept = bytes.head.size();
    bytes.add(buffer, read, limit);
    if (watched && bytes.head.size() != kept && capture.out_grew()) break;
  }
  pipe.reset();
  capture.reader_done();
}

// The two readers of one run. Whatever way a run ends, the destructor leaves no reader running:
// unfinished readers are told to stop and are joined.
class Readers {
 public:
  ~Readers() { stop(); }

  // Tells unfinished readers to stop and joins both.
  void stop() {
    if (stop_) ::SetEvent(stop_.get());
    for (auto& reader : readers_)
      if (reader.joinable()) reader.join();
  }

  Result<void> start(OwnedHandle out, OwnedHandle err, std::function<bool(std::string_view)> check) {
    capture_.watch_out(std::move(check));
    stop_ = OwnedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop_) return fail(os::system_error_text(os::last_error()));
    try {
      readers_[0] = std::thread(read_output, std::move(out), MAX_STDOUT_BYTES, std::ref(capture_.out_buffer()), stop_.get(),
                                std::ref(capture_), true);
      readers_[1] = std::thread(read_output, std::move(err), MAX_STDERR_BYTES, std::ref(capture_.err_buffer()), stop_.get(),
                                std::ref(capture_), false);
    } catch (const std::system_error& e) {
      return fail(os::system_error_text(e.code().value()));
    }
    return {};
  }

  // Whether both readers finished, or the output was found complete, before `deadline`.
  bool wait(Clock::time_point deadline) {
    return capture_.wait(deadline);
  }

  // Whether the request's check found the output complete.
  bool complete() { return capture_.complete(); }

  // Only after wait gave true with both readers finished, or after stop.
  const StreamBytes& out() const { return capture_.out(); }
  const StreamBytes& err() const { return capture_.err(); }

 private:
  OutputCapture capture_;
  OwnedHandle stop_;
  std::thread readers_[2];
};

// ---- the child --------------------------------------------------------------------------------

// The started child in its job. Leaving scope without `finish` ends the whole job: the child and
// everything it started. The job is not set to end its processes when its handle closes, so a
// child that exits normally leaves what it started running.
class ChildTree {
 public:
  ChildTree(OwnedHandle job, OwnedHandle process) : job_(std::move(job)), process_(std::move(process)) {}
  ChildTree(ChildTree&&) = default;
  ~ChildTree() { end(); }

  HANDLE process() const { return process_.get(); }

  // Ends every process of the job with exit code 1 and waits for the child itself; errors are
  // ignored (the job may have ended on its own meanwhile).
  void end() {
    if (!process_) return;
    if (!::TerminateJobObject(job_.get(), 1)) ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), INFINITE);
    finish();
  }
  void finish() {
    process_.reset();
    job_.reset();
  }

 private:
  OwnedHandle job_;
  OwnedHandle process_;
};

struct Started {
  ChildTree child;
  OwnedHandle input;  // our end of the child's standard input, when input was given
  OwnedHandle out;    // our ends of its standard output and error
  OwnedHandle err;
};

// Whether two variable names are the same name, letter case ignored as Windows does.
bool same_variable(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The setup's environment as a block of "NAME=value" texts, each ended by a NUL and the block by
// another, with `added` replacing variables of the same name and the rest appended. Entries that
// begin with "=" (the per-drive folders) are kept as they are.
std::wstring environment_block_with(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::pair<std::wstring, std::wstring>> wide;
  for (const auto& [name, value] : added) wide.emplace_back(os::win::to_wide(name), os::win::to_wide(value));
  std::wstring block;
  if (wchar_t* inherited = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = inherited; *entry; entry += std::wcslen(entry) + 1) {
      const std::wstring_view text(entry);
      const std::wstring_view name = text.substr(0, text.find(L'=', 1));
      const bool replaced =
          std::any_of(wide.begin(), wide.end(), [&](const auto& pair) { return same_variable(pair.first, name); });
      if (!replaced) block.append(text).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(inherited);
  }
  for (const auto& [name, value] : wide) block.append(name).append(L"=").append(value).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Creates the pipes, the job and the child. The child is created suspended and runs only once it
// is in the job, so that nothing it starts can be outside it.
Result<Started> create_child(const RunRequest& request) {
  std::wstring command_line =
      os::win::to_wide(quote_command_line(os::path_to_text(request.program), request.arguments));

  OwnedHandle in_ours, in_child, out_ours, out_child, err_ours, err_child;
  if (request.input) {
    if (auto made = make_pipe(in_ours, in_child, true); !made) return fail(made.error());
  } else {
    SECURITY_ATTRIBUTES inherit {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    in_child = OwnedHandle(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!in_child) return fail(os::system_error_text(os::last_error()));
  }
  if (auto made = make_pipe(out_ours, out_child, false); !made) return fail(made.error());
  if (auto made = make_pipe(err_ours, err_child, false); !made) return fail(made.error());

  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(os::system_error_text(os::last_error()));

  // The child inherits its three handles and nothing else: runs on other threads hold their own
  // inheritable pipe ends at the same moment, and a leaked write end would keep a reader of
  // theirs from ever seeing the end of its output.
  HANDLE inherited[] = {in_child.get(), out_child.get(), err_child.get()};
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  auto list_storage = std::make_unique<unsigned char[]>(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.get());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size))
    return fail(os::system_error_text(os::last_error()));
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&::DeleteProcThreadAttributeList)> attribute_guard(
      attributes, &::DeleteProcThreadAttributeList);
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr))
    return fail(os::system_error_text(os::last_error()));

  STARTUPINFOEXW startup {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in_child.get();
  startup.StartupInfo.hStdOutput = out_child.get();
  startup.StartupInfo.hStdError = err_child.get();
  startup.lpAttributeList = attributes;

  std::wstring environment;
  if (!request.environment.empty()) environment = environment_block_with(request.environment);

  PROCESS_INFORMATION info {};
  if (!::CreateProcessW(request.program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                            (environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT),
                        environment.empty() ? nullptr : environment.data(),
                        request.working_folder ? request.working_folder->c_str() : nullptr, &startup.StartupInfo,
                        &info))
    return fail(os::system_error_text(os::last_error()));
  OwnedHandle process(info.hProcess);
  OwnedHandle thread(info.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get()) || ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const int code = os::last_error();
    ::TerminateProcess(process.get(), 1);  // it never ran
    ::WaitForSingleObject(process.get(), INFINITE);
    return fail(os::system_error_text(code));
  }
  // The child's ends close here: only the child holds them now, so the readers see the end of its
  // output when it and what it started are gone.
  return Started{ChildTree(std::move(job), std::move(process)), std::move(in_ours), std::move(out_ours),
                 std::move(err_ours)};
}

// ---- input ----------------------------------------------------------------------------------

// Writes all of `input` to the child's standard input before `deadline`; a write that accepts zero
// bytes is an error, "failed to write whole buffer".
enum class WriteEnd { done, failed, timed_out };
WriteEnd write_input(HANDLE pipe, std::string_view input, Clock::time_point deadline, std::string& error) {
  OwnedHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) {
    error = os::system_error_text(os::last_error());
    return WriteEnd::failed;
  }
  while (!input.empty()) {
    OVERLAPPED request {};
    request.hEvent = done.get();
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size(), 1 << 20));
    if (!::WriteFile(pipe, input.data(), chunk, nullptr, &request) && ::GetLastError() != ERROR_IO_PENDING) {
      error = os::system_error_text(os::last_error());
      return WriteEnd::failed;
    }
    // A full pipe waits for the child to read, but not past the time limit.
    if (::WaitForSingleObject(done.get(), wait_ms_until(deadline)) != WAIT_OBJECT_0) {
      DWORD ignored = 0;
      ::CancelIoEx(pipe, &request);
      ::GetOverlappedResult(pipe, &request, &ignored, TRUE);
      return WriteEnd::timed_out;
    }
    DWORD written = 0;
    if (!::GetOverlappedResult(pipe, &request, &written, FALSE)) {
      error = os::system_error_text(os::last_error());
      return WriteEnd::failed;
    }
    if (written == 0) {
      error = "failed to write whole buffer";
      return WriteEnd::failed;
    }
    input.remove_prefix(written);
  }
  return WriteEnd::done;
}

// ---- waiting --------------------------------------------------------------------------------

// Waits for the child to end, checking the limit and the run's output check at least every polling
// interval. Gives its exit code, or none once strictly more than `limit` has passed since `start`
// or the output was found complete.
Result<std::optional<int>> wait_with_limit(HANDLE process, Clock::time_point start, Clock::duration limit,
                                           Readers& readers) {
  DWORD wait_ms = 0;
  for (;;) {
    // Waiting on the process itself notices its end at once; the slice keeps the limit checked.
    const DWORD waited = ::WaitForSingleObject(process, wait_ms);
    if (waited == WAIT_OBJECT_0) {
      DWORD exit_code = 0;
      if (!::GetExitCodeProcess(process, &exit_code)) return fail(os::system_error_text(os::last_error()));
      return static_cast<int>(exit_code);
    }
    if (waited != WAIT_TIMEOUT) return fail(os::system_error_text(os::last_error()));
    if (Clock::now() - start > limit || readers.complete()) return std::optional<int>();
    wait_ms = std::min<DWORD>(wait_ms_until(start + limit), static_cast<DWORD>(POLL_INTERVAL.count()));
  }
}

}  // namespace

RunOutcome<std::string> run_child_process(const RunRequest& request) {
  auto failed = [&](RunFailureKind kind, std::string system_error = {}) {
    return run_failure(kind, request.program, std::move(system_error));
  };
  auto started = create_child(request);
  if (!started) return failed(RunFailureKind::cannot_start, started.error());
  // Declared before the readers, so that on every early return the readers are stopped and
  // joined first and the child's tree is ended after them.
  ChildTree child = std::move(started->child);

  // The readers run before the input is written, so a child that answers while it reads can
  // never fill its output pipe and stall our write.
  Readers readers;
  if (auto running = readers.start(std::move(started->out), std::move(started->err), request.output_complete);
      !running)
    return failed(RunFailureKind::cannot_start, running.error());
  const auto start = Clock::now();
  const auto limit = std::chrono::seconds(request.timeout_seconds);
  const auto deadline = start + limit;

  if (request.input) {
    std::string error;
    const WriteEnd written = write_input(started->input.get(), *request.input, deadline, error);
    started->input.reset();
    if (written == WriteEnd::timed_out) {
      child.end();
      return failed(RunFailureKind::timed_out);
    }
    if (written == WriteEnd::failed) {
      // A child that stopped reading has usually ended or is ending: its exit code says more than
      // the broken pipe. One that keeps running without its input would only wait; its tree is
      // ended before the failure returns.
      const auto grace = std::min(deadline, Clock::now() + std::chrono::seconds(1)) - start;
      auto exit_code = wait_with_limit(child.process(), start, grace, readers);
      if (exit_code && *exit_code && **exit_code != 0 && readers.wait(Clock::now() + POLL_INTERVAL)) {
        child.finish();
        return process_outcome(**exit_code, readers.out(), readers.err());
      }
      child.end();
      return failed(RunFailureKind::input_write, error);
    }
  }

  auto exit_code = wait_with_limit(child.process(), start, limit, readers);
  if (!exit_code) return failed(RunFailureKind::wait_failed, exit_code.error());

  // Whatever the child wrote before it ended is in the pipes; the readers get until the limit, and
  // at least one polling interval, to take it. Past that a process the child started still holds
  // a pipe, and the run is a time-out like any other: the tree is ended.
  if (*exit_code && !readers.complete() && readers.wait(std::max(deadline, Clock::now() + POLL_INTERVAL)) &&
      !readers.complete()) {
    child.finish();
    return process_outcome(**exit_code, readers.out(), readers.err());
  }
  // Complete output, or the limit has passed: the job is ended either way.
  child.end();
  readers.stop();
  if (readers.complete()) return process_outcome(0, readers.out(), readers.err());
  return failed(RunFailureKind::timed_out);
}

}  // namespace corvane
