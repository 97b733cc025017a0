// The child process runner on Windows: CreateProcessW with pipes, no console window, and only the
// child's own three handles inherited.
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/os.h"
#include "platform/windows/wide.h"
#include "platform/windows_rules.h"

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD POLL_SLICE_MS = 40;

// A handle closed when it goes out of scope unless it was released.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset() {
    if (*this) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// What the two readers hand back. Shared with them, because after a time-out they are left
// running and may finish after the run has returned.
struct Captures {
  std::mutex lock;
  std::condition_variable finished;
  int running = 0;
  std::string out;
  std::string err;
};

void read_pipe(HANDLE pipe, std::size_t limit, std::shared_ptr<Captures> captures, std::string Captures::*target) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof buffer, limit - bytes.size()));
    DWORD read = 0;
    // A broken pipe is the child's end of output; any other error ends the reader quietly too.
    if (!::ReadFile(pipe, buffer, want, &read, nullptr) || read == 0) break;
    bytes.append(buffer, read);
  }
  // Closing our end makes a child that writes past the limit see write errors, not a full pipe.
  ::CloseHandle(pipe);
  std::lock_guard<std::mutex> guard(captures->lock);
  (*captures).*target = std::move(bytes);
  --captures->running;
  captures->finished.notify_all();
}

// Starts a reader that owns `pipe`; when no thread can be started the pipe is closed at once.
void start_reader(HANDLE pipe, std::size_t limit, const std::shared_ptr<Captures>& captures,
                  std::string Captures::*target) {
  {
    std::lock_guard<std::mutex> guard(captures->lock);
    ++captures->running;
  }
  try {
    std::thread(read_pipe, pipe, limit, captures, target).detach();
  } catch (const std::system_error&) {
    ::CloseHandle(pipe);
    std::lock_guard<std::mutex> guard(captures->lock);
    --captures->running;
  }
}

// A pipe whose child end is inheritable and whose parent end is not.
bool make_pipe(OwnedHandle& parent_end, OwnedHandle& child_end, bool child_reads, DWORD size) {
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, size)) return false;
  *parent_end.out() = child_reads ? write : read;
  *child_end.out() = child_reads ? read : write;
  return ::SetHandleInformation(child_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
}

std::string cannot_start(const RunRequest& request, int code) {
  return "Cannot start " + os::path_to_text(request.program) + ": " + os::system_error_text(code);
}

// Writes all of `input` to the child's standard input.
Result<void> write_input(HANDLE pipe, std::string_view input) {
  while (!input.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size(), 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(pipe, input.data(), chunk, &written, nullptr))
      return fail(os::system_error_text(os::last_error()));
    if (written == 0) return fail("failed to write whole buffer");
    input.remove_prefix(written);
  }
  return {};
}

}  // namespace

Result<std::string> run_process(const RunRequest& request) {
  std::wstring command_line =
      os::win::to_wide(quote_command_line(os::path_to_text(request.program), request.arguments));

  OwnedHandle in_parent, in_child, out_parent, out_child, err_parent, err_child;
  if (request.input) {
    // A pipe at least as large as the input, so that writing it never waits on the child.
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(request.input->size() + 1, 1 << 20));
    if (!make_pipe(in_parent, in_child, true, size)) return fail(cannot_start(request, os::last_error()));
  } else {
    SECURITY_ATTRIBUTES inherit {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    *in_child.out() = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!in_child) return fail(cannot_start(request, os::last_error()));
  }
  if (!make_pipe(out_parent, out_child, false, 0) || !make_pipe(err_parent, err_child, false, 0))
    return fail(cannot_start(request, os::last_error()));

  // The child inherits its three handles and nothing else: runs on other threads hold their own
  // inheritable pipe ends at the same moment, and a leaked write end would keep a reader of
  // theirs from ever seeing the end of its output.
  HANDLE inherited[] = {in_child.get(), out_child.get(), err_child.get()};
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  auto list_storage = std::make_unique<unsigned char[]>(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.get());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size))
    return fail(cannot_start(request, os::last_error()));
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&::DeleteProcThreadAttributeList)> attribute_guard(
      attributes, &::DeleteProcThreadAttributeList);
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr))
    return fail(cannot_start(request, os::last_error()));

  STARTUPINFOEXW startup {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in_child.get();
  startup.StartupInfo.hStdOutput = out_child.get();
  startup.StartupInfo.hStdError = err_child.get();
  startup.lpAttributeList = attributes;

  PROCESS_INFORMATION info {};
  const BOOL started = ::CreateProcessW(
      request.program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
      request.working_folder ? request.working_folder->c_str() : nullptr, &startup.StartupInfo, &info);
  if (!started) return fail(cannot_start(request, os::last_error()));
  OwnedHandle process(info.hProcess);
  ::CloseHandle(info.hThread);
  // Only the child holds these now, so its exit closes the pipes.
  in_child.reset();
  out_child.reset();
  err_child.reset();

  if (request.input) {
    auto written = write_input(in_parent.get(), *request.input);
    in_parent.reset();
    if (!written) {
      // The child would wait for input that never comes; it is not left running.
      ::TerminateProcess(process.get(), 1);
      return fail(written.error());
    }
  }

  auto captures = std::make_shared<Captures>();
  start_reader(out_parent.release(), MAX_STDOUT_BYTES, captures, &Captures::out);
  start_reader(err_parent.release(), MAX_STDERR_BYTES, captures, &Captures::err);

  const auto start = Clock::now();
  const auto limit = std::chrono::seconds(request.timeout_seconds);
  const auto deadline = start + limit;
  DWORD wait_ms = 0;
  for (;;) {
    // Waiting on the process itself notices its end at once; the slice keeps the limit checked.
    const DWORD waited = ::WaitForSingleObject(process.get(), wait_ms);
    if (waited == WAIT_OBJECT_0) break;
    if (waited != WAIT_TIMEOUT) return fail(os::system_error_text(os::last_error()));
    const auto elapsed = Clock::now() - start;
    if (elapsed > limit) {
      ::TerminateProcess(process.get(), 1);  // refused only when it has just ended
      ::WaitForSingleObject(process.get(), INFINITE);
      return fail(TIMEOUT_MESSAGE);  // the readers finish on their own; their bytes are dropped
    }
    // Up to one slice, and just past the limit when that comes sooner.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - elapsed).count() + 1;
    wait_ms = static_cast<DWORD>(std::clamp<long long>(left, 1, POLL_SLICE_MS));
  }

  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process.get(), &exit_code)) return fail(os::system_error_text(os::last_error()));

  // A process the child started may still hold the output pipes; the wait for the readers is
  // bounded by what is left of the time limit.
  std::unique_lock<std::mutex> guard(captures->lock);
  if (!captures->finished.wait_until(guard, deadline + std::chrono::milliseconds(1),
                                     [&] { return captures->running == 0; }))
    return fail(TIMEOUT_MESSAGE);
  return process_outcome(static_cast<int>(exit_code), captures->out, captures->err);
}

}  // namespace corvane
