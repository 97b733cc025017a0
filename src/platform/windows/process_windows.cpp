// The child process steps on Windows (child_steps.h): CreateProcessW with pipes and no console
// window, only the child's own three handles inherited, the child placed in a kill-on-close job
// object of its own before it runs, two output readers and an input write bounded by the time
// limit. Our ends of the pipes are overlapped, so that no read or write of ours can block past the
// moment the run gives up on it.
#include "platform/child_steps.h"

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

namespace corvane::child {

using std::chrono::milliseconds;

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

namespace {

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

// ---- the child --------------------------------------------------------------------------------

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

// ---- input ----------------------------------------------------------------------------------

// Writes all of `input` to the child's standard input before `deadline`; a write that accepts zero
// bytes is an error, "failed to write whole buffer".
WriteEnd write_to_child(HANDLE pipe, std::string_view input, Clock::time_point deadline, std::string& error) {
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


// Whether the system ends every process of `job` when its last handle closes.
Result<void> set_kill_on_close(HANDLE job, bool kill) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
  limits.BasicLimitInformation.LimitFlags = kill ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return fail(os::system_error_text(os::last_error()));
  return {};
}

}  // namespace

struct ChildRun::State {
  OwnedHandle job;      // the child's tree, ended when its last handle closes while kill-on-close
  OwnedHandle process;  // the child until it is collected
  OwnedHandle input;    // our end of the child's standard input, when input was given
  OwnedHandle out;      // our ends of its standard output and error, until the readers take them
  OwnedHandle err;
  OwnedHandle stop;     // set: the readers stop
  std::thread readers[2];
};

void ChildRun::StateDeleter::operator()(State* state) const { delete state; }

// The child is created suspended and runs only once it is in the job, so that nothing it starts can
// be outside it.
Result<void> ChildRun::start(const RunRequest& request) {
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
  // The job's last handle is the setup's: should the setup die while the child runs, the system
  // closes it and ends every process of the job.
  if (auto killing = set_kill_on_close(job.get(), true); !killing) return killing;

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
  auto state = std::unique_ptr<State, StateDeleter>(new State);
  state->job = std::move(job);
  state->process = std::move(process);
  state->input = std::move(in_ours);
  state->out = std::move(out_ours);
  state->err = std::move(err_ours);
  state_ = std::move(state);
  // The child's ends close here: only the child holds them now, so the readers see the end of its
  // output when it and what it started are gone.
  return {};
}


Result<void> ChildRun::start_readers(OutputCapture& capture) {
  State& state = *state_;
  state.stop = OwnedHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state.stop) return fail(os::system_error_text(os::last_error()));
  try {
    state.readers[0] = std::thread(read_output, std::move(state.out), MAX_STDOUT_BYTES, std::ref(capture.out_buffer()),
                                   state.stop.get(), std::ref(capture), true);
    state.readers[1] = std::thread(read_output, std::move(state.err), MAX_STDERR_BYTES, std::ref(capture.err_buffer()),
                                   state.stop.get(), std::ref(capture), false);
  } catch (const std::system_error& e) {
    return fail(os::system_error_text(e.code().value()));
  }
  return {};
}

WriteEnd ChildRun::write_input(std::string_view input, Clock::time_point deadline, std::string& error) {
  const WriteEnd end = write_to_child(state_->input.get(), input, deadline, error);
  state_->input.reset();
  return end;
}

Result<std::optional<int>> ChildRun::wait_exit(milliseconds up_to) {
  // Waiting on the process itself notices its end at once.
  const DWORD waited = ::WaitForSingleObject(state_->process.get(), static_cast<DWORD>(up_to.count()));
  if (waited == WAIT_TIMEOUT) return std::optional<int>();
  if (waited != WAIT_OBJECT_0) return fail(os::system_error_text(os::last_error()));
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(state_->process.get(), &exit_code)) return fail(os::system_error_text(os::last_error()));
  return static_cast<int>(exit_code);
}

void ChildRun::end_tree() {
  if (!state_ || !state_->process) return;
  // Exit code 1 for every process of the job; errors are ignored (it may have ended meanwhile).
  if (!::TerminateJobObject(state_->job.get(), 1)) ::TerminateProcess(state_->process.get(), 1);
  ::WaitForSingleObject(state_->process.get(), INFINITE);
  state_->process.reset();
  state_->job.reset();
}

void ChildRun::release() {
  if (!state_ || !state_->process) return;
  // A child that exited by itself leaves what it started running: the job no longer ends its
  // processes when it closes. Should that fail, closing it ends them, which harms nothing of ours.
  (void)set_kill_on_close(state_->job.get(), false);
  state_->process.reset();
  state_->job.reset();
}

void ChildRun::stop_readers() {
  if (!state_) return;
  if (state_->stop) ::SetEvent(state_->stop.get());
  for (auto& reader : state_->readers)
    if (reader.joinable()) reader.join();
}

}  // namespace corvane::child
