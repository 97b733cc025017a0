// Checks of the Windows platform layer, run under Wine (or on Windows) by tests/wine/smoke.sh.
// The same executable plays every child process the runner checks need: "child MODE ...".
// Prints one line per failed check and a closing "N passed, N failed"; exits 1 on any failure.
#include <winsock2.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cwctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/busy_claim.h"
#include "core/context.h"
#include "core/record_write.h"
#include "install/install_job.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/windows_rules.h"
#include "platform/windows_rules_cases.h"
#include "status/install_lock.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

// The C runtime's own splitting of this process's command line (msvcrt's startup code uses it).
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards, int* new_mode);

namespace {

// ---- the child ----------------------------------------------------------------------------

void out(std::string_view text) {
  // WriteFile needs somewhere to put the count when it gets no OVERLAPPED. The outcome is not
  // looked at here; modes that care about a failed write call WriteFile themselves.
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void err(std::string_view text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Starts this program again as "child ARGUMENTS". With `inherit` it hands over our own standard
// handles, as a tool that launches a helper of its own does; without, the helper holds none of them.
void start_grandchild(const std::string& arguments, bool inherit = true) {
  std::wstring self = os::running_module_path()->native();
  // The program path is quoted because it may hold spaces. `arguments` is joined as it stands, so
  // a space in it separates arguments: "sleep 20000" arrives as mode and value.
  std::wstring line = L"\"" + self + L"\" child " + os::path_from_text(arguments).native();
  STARTUPINFOW startup {};
  startup.cb = sizeof startup;
  // Without standard handles of its own a console program would get copies of ours.
  startup.dwFlags = STARTF_USESTDHANDLES;
  // Without `inherit` the three handles stay null, so the helper cannot keep the runner's pipes
  // open.
  if (inherit) {
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION info {};
  // `inherit` is also the flag that lets handles pass to the new process. CreateProcessW may write
  // into the command line, hence the mutable buffer. Closing the two returned handles does not end
  // the helper.
  if (::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, inherit, CREATE_NO_WINDOW, nullptr, nullptr,
                       &startup, &info)) {
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
  }
}

std::string read_all_input() {
  std::string input;
  char buffer[65536];
  DWORD read = 0;
  // Both ends of input stop the loop: a pipe whose writers are gone makes ReadFile fail, while a
  // file or the null device succeeds with 0 bytes.
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &read, nullptr) && read > 0)
    input.append(buffer, read);
  return input;
}

// A host that lists no plugins and refuses every change, as "plugin ARGUMENTS... --json".
int run_refusing_host(const std::vector<std::string>& args) {
  // args[0] is "plugin", the word main dispatched on, so the host's own command starts at index 1.
  if (args.size() >= 2 && args[1] == "list") {
    out("{\"available\":[],\"installed\":[]}");
    return 0;
  }
  err("Error: refused");
  return 1;
}

// args[0] is "child", args[1] the mode and args[2] its value where it has one. The exit codes
// matter: the runner turns a non-zero one into an error whose text comes from standard error or,
// failing that, from the output.
int run_child(const std::vector<std::string>& args) {
  const std::string mode = args.size() > 1 ? args[1] : "";
  const std::string value = args.size() > 2 ? args[2] : "";
  if (mode == "print") {
    // The mixed line ends and the final newline show that the runner neither trims nor translates
    // the output of a successful child.
    out("{\"a\": 1}\r\nsecond line\n");
    return 0;
  }
  if (mode == "stderr-exit") {
    // Output and an error text are both given, so the check can see that standard error wins when
    // the exit code is not 0.
    out("ignored output");
    err("  usage: child MODE \r\n");
    return 2;
  }
  if (mode == "stdout-exit") {
    out("\n  only output \n");
    return 2;
  }
  if (mode == "silent") return 3;
  if (mode == "env") {
    out(os::env_text(value.c_str()).value_or("(unset)"));
    return 0;
  }
  if (mode == "pid-sleep") {
    // Says who it is in the file `value` (written whole, then renamed into place), then waits.
    const fs::path marker = os::path_from_text(value);
    // The parent polls for the marker and reads it at once. Renaming a finished file into place
    // keeps it from reading a number that is only half written.
    const fs::path partial = os::path_from_text(value + ".tmp");
    (void)os::write_file(partial, std::to_string(::GetCurrentProcessId()));
    (void)os::rename_path(partial, marker);
    ::Sleep(60000);
    return 0;
  }
  if (mode == "sleep") {
    // Written before the wait, so the runner has output in hand while the child is still alive.
    out("started");
    ::Sleep(static_cast<DWORD>(std::stoul(value)));
    return 0;
  }
  if (mode == "log-flood") {
    // Logs 2 MiB, more than the runner keeps, and says whether every write went through.
    const std::string block(1 << 16, 'l');
    // 32 blocks of 64 KiB make the 2 MiB. A failed or short write exits with 9, which shows up in
    // the check as an error instead of "answered".
    for (int i = 0; i < 32; ++i) {
      DWORD written = 0;
      if (!::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), block.data(), static_cast<DWORD>(block.size()), &written,
                       nullptr) ||
          written != block.size())
        return 9;
    }
    if (value == "fail") {
      // This follows the last block with no line break, which is why the check looks for an ending
      // of "lllthe reason".
      err("the reason");
      return 4;
    }
    out("answered");
    return 0;
  }
  if (mode == "flood") {
    std::string block(1 << 20, 'x');
    // 10 MiB in all, which is 2 MiB more than the runner keeps of standard output.
    for (int i = 0; i < 10; ++i) out(block);
    return 0;
  }
  if (mode == "echo") {
    out(read_all_input());
    return 0;
  }
  if (mode == "args") {
    // The brackets make an empty argument visible as "[]" and show where an argument with spaces
    // begins and ends.
    for (std::size_t i = 2; i < args.size(); ++i) out("[" + args[i] + "]");
    return 0;
  }
  if (mode == "crt-arguments") {
    // The arguments after "child crt-arguments" as the C runtime splits them, as a JSON array.
    int argc = 0, new_mode = 0;
    wchar_t** argv = nullptr;
    wchar_t** env = nullptr;
    // The 0 before new_mode turns wildcard expansion off, so an argument with "*" comes back as it
    // was sent. Exit code 98 sets this failure apart from an unknown mode.
    if (__wgetmainargs(&argc, &argv, &env, 0, &new_mode) != 0) return 98;
    Json list = Json::array();
    // This list still has the program name in front, unlike `args`: index 0 is the program, 1
    // "child", 2 "crt-arguments", so the sent arguments start at 3.
    for (int i = 3; i < argc; ++i) list.push_back(os::path_to_text(fs::path(argv[i])));
    out(list.dump());
    return 0;
  }
  if (mode == "bad-utf8") {
    out("\xff ok");
    return 0;
  }
  if (mode == "cwd") {
    out(os::path_to_text(fs::current_path()));
    return 0;
  }
  if (mode == "stdin-is-empty") {
    char c;
    DWORD read = 0;
    // The null device answers with success and 0 bytes. A pipe with no writer left would make the
    // call fail instead and give "not empty".
    const bool ok = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &read, nullptr);
    out(ok && read == 0 ? "empty" : "not empty");
    return 0;
  }
  if (mode == "grandchild") {
    // The helper inherits the output pipe, so the pipe stays open for `value` milliseconds after
    // this process has gone.
    start_grandchild("sleep " + value);
    out("parent done");
    return 0;
  }
  if (mode == "linger") {
    // A helper that outlives its parent: it marks the file only if it was not ended.
    ::Sleep(static_cast<DWORD>(std::stoul(value)));
    // "child linger 3000 PATH" puts the path at index 3. The file is made only after the sleep, so
    // its presence shows that the helper lived that long.
    const std::wstring marker = os::path_from_text(args.at(3)).native();
    ::CloseHandle(::CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    return 0;
  }
  if (mode == "tree") {
    // A host that starts a lingering helper and then hangs, exits, or stops reading its input.
    const std::string& marker = args.at(3);
    // The helper gets none of the standard handles here, so the output pipe ends with this process
    // and the run can finish normally.
    if (value == "detach") {
      start_grandchild("linger 3000 " + marker, false);
      out("parent done");
      return 0;
    }
    // The input is closed before the helper starts, since an inherited copy would keep the pipe's
    // read end open. Clearing the standard handle as well keeps start_grandchild from passing on a
    // closed one.
    if (value == "close-input") {
      ::CloseHandle(::GetStdHandle(STD_INPUT_HANDLE));
      ::SetStdHandle(STD_INPUT_HANDLE, nullptr);
    }
    start_grandchild("linger 3000 " + marker);
    // This process ends at once, but the helper started above still holds the output, so the run
    // goes on to its time limit.
    if (value == "exit") {
      out("parent done");
      return 0;
    }
    ::Sleep(30000);
    return 0;
  }
  if (mode == "answer-first") {
    // Fills its output pipe before it reads anything, then echoes what it read.
    out(std::string(1 << 20, 'o'));
    // The 1 MiB above is more than a pipe normally buffers, so the child gets here only if the
    // runner reads output while it is still sending input. A runner that wrote first and read
    // later would block for good.
    out(read_all_input());
    return 0;
  }
  if (mode == "zero-write") {
    out("first");
    ::Sleep(300);
    // A write of 0 bytes to a pipe lets the reader's ReadFile return success with 0 bytes, which
    // is easily taken for the end. The pauses around it keep the three writes from being read as
    // one.
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "", 0, &written, nullptr);
    ::Sleep(300);
    out("second");
    return 0;
  }
  err("unknown child mode");
  return 99;
}

// ---- the checks ---------------------------------------------------------------------------

int passed = 0, failed = 0;

// The counters are plain integers, so checks must stay on the main thread; the runner's second
// thread below only runs a process.
void check(bool ok, const std::string& what, const std::string& detail = "") {
  if (ok) {
    ++passed;
    return;
  }
  ++failed;
  std::printf("FAIL: %s%s%s\n", what.c_str(), detail.empty() ? "" : " -- ", detail.c_str());
  // Flushed at once, so the failure is still seen if a later check crashes or hangs.
  std::fflush(stdout);
}

// Cut at 200 bytes because some runs return megabytes.
std::string shown(const Result<std::string>& result) {
  return result ? "ok [" + result->substr(0, 200) + "]" : "error [" + result.error() + "]";
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Puts "child" in front, so the started copy of this program goes to run_child: {"sleep", "4000"}
// becomes "child sleep 4000". The default limit of 15 s leaves room for a slow process start.
RunRequest child(std::vector<std::string> arguments, unsigned timeout = 15) {
  RunRequest request;
  request.program = *os::running_module_path();
  arguments.insert(arguments.begin(), "child");
  request.arguments = std::move(arguments);
  request.timeout_seconds = timeout;
  return request;
}

// Every run that ends in a time-out or a failed input write ends what the child started; a
// child that exits by itself leaves its helpers running. Each helper marks a file once it has
// lingered 3 s, so a marker names a helper that was not ended. (The limit is 2 s: Wine is slow
// to start a process.)
void check_process_tree(const fs::path& temp) {
  // `how` is both the value passed to the "tree" mode and the end of the marker's name, so it must
  // differ between cases.
  struct Case {
    const char* what;
    const char* how;
    bool with_input;
    bool helper_survives;
  };
  const Case cases[] = {
      {"a host that hangs", "hang", false, false},
      {"a host that exits while its helper holds the output", "exit", false, false},
      {"a host that stops reading its input", "close-input", true, false},
      {"a host that exits normally", "detach", false, true},
  };
  for (const Case& c : cases) {
    const fs::path marker = temp / (std::string("marker-") + c.how);
    auto request = child({"tree", c.how, os::path_to_text(marker)}, 2);
    // 4 MiB is far more than a pipe buffers, so the write is still pending when the child closes
    // its end.
    if (c.with_input) request.input = std::string(4 << 20, 'i');
    const auto start = Clock::now();
    auto result = run_process(request);
    const double took = seconds_since(start);
    const std::string detail = shown(result) + " after " + std::to_string(took) + " s";
    // The order of the tests matters: a surviving helper means a normal run, input means a failed
    // write or a time-out, and what remains must time out.
    if (c.helper_survives)
      check(result && *result == "parent done", std::string(c.what) + ": its output", detail);
    else if (c.with_input)
      // Windows fails the pending write once the child's end is closed; Wine leaves it pending
      // until the time limit. Either way the run ends and takes the helper with it.
      check(!result && (result.error() == TIMEOUT_MESSAGE || result.error().ends_with(")")),
            std::string(c.what) + ": the write fails", detail);
    else
      check(!result && result.error() == TIMEOUT_MESSAGE && took >= 2.0, std::string(c.what) + ": times out", detail);
    // The 2 s limit plus 2.5 s of slack. It lies far below the 30 s the hanging host sleeps.
    check(took < 4.5, std::string(c.what) + ": the run ends within its bound", detail);
  }
  // Every helper that was not ended has marked its file by now: each started before its run ended.
  const auto last_end = Clock::now();
  while (seconds_since(last_end) < 5.0) ::Sleep(100);
  // The markers are looked at after one common wait of 5 s, which is longer than the 3 s a helper
  // lingers, so a missing marker means the helper was ended.
  for (const Case& c : cases) {
    const bool marked = fs::exists(temp / (std::string("marker-") + c.how));
    check(marked == c.helper_survives,
          std::string(c.what) + (c.helper_survives ? ": its helper lives on" : ": its helper was ended"));
  }
}

// Stands for a setup in check_child_ends_with_its_setup: runs a child that waits a minute.
int run_as_setup(const std::vector<std::string>& args) {
  (void)run_process(child({"pid-sleep", args.at(1)}, 120));
  return 0;
}

// A setup that dies while its child runs takes the child with it (the job's kill-on-close).
void check_child_ends_with_its_setup(const fs::path& temp) {
  const fs::path marker = temp / "setup-child.pid";
  std::wstring self = os::running_module_path()->native();
  // The new process sees "as-setup" as args[0] and the marker's path as args[1], which
  // run_as_setup hands on to its child.
  std::wstring line = L"\"" + self + L"\" as-setup " + marker.native();
  STARTUPINFOW startup {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info {};
  if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &info)) {
    check(false, "a stand-in setup starts", os::system_error_text(os::last_error()));
    return;
  }
  ::CloseHandle(info.hThread);
  // Its child says who it is; the stand-in setup ending first is a failure.
  while (!os::is_file(marker) && ::WaitForSingleObject(info.hProcess, 50) == WAIT_TIMEOUT) {
  }
  auto text = os::read_file(marker);
  const DWORD pid = text ? static_cast<DWORD>(std::stoul(*text)) : 0;
  // Opened before the setup is killed: a held handle keeps naming this process even after it ends,
  // while a bare id could be gone or belong to another. SYNCHRONIZE is the right needed to wait on
  // it.
  HANDLE grandchild = pid ? ::OpenProcess(SYNCHRONIZE, FALSE, pid) : nullptr;
  check(grandchild != nullptr, "the stand-in setup's child runs", text ? *text : text.error());
  ::TerminateProcess(info.hProcess, 9);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  ::CloseHandle(info.hProcess);
  // With no handle there is nothing to wait for, and the check above has already counted the
  // failure.
  if (!grandchild) return;
  // The child would wait a minute; the setup's end ends it at once.
  const DWORD waited = ::WaitForSingleObject(grandchild, 30000);
  // The wait of 30 s is well below the 60 s the child would sleep, so an end within it is not the
  // child finishing by itself.
  check(waited == WAIT_OBJECT_0, "a child ends when its setup is killed");
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(grandchild, 1);
  ::CloseHandle(grandchild);
}

// The tree deletion never leaves its tree: links, a junction and a read-only file inside it go as
// themselves, what they point at stays; a path past 300 characters is reached.
void check_remove_tree(const fs::path& temp) {
  // The tree and the folder its links point at are siblings, so whatever changes in `outside`
  // happened by following a link.
  const fs::path base = temp / "removal";
  const fs::path tree = base / "tool-1.0-0123456789ab";
  const fs::path outside = base / "outside";
  (void)os::create_directories(outside);
  (void)os::write_file(outside / "keep.txt", "kept");
  (void)os::create_directories(tree / "inner");
  (void)os::write_file(tree / "inner/a.txt", "abc");
  (void)os::write_file(tree / "read-only.txt", "12");
  ::SetFileAttributesW((tree / "read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  // Three segments of 90 characters give 270 before the temporary folder and the file name are
  // added. Each one stays below the 255 characters a single name may have.
  const std::string segment(90, 's');
  const fs::path deep = tree / "inner" / segment / segment / segment;
  (void)os::create_directories(deep);
  (void)os::write_file(deep / "deep-file.txt", "12345");
  check((deep / "deep-file.txt").native().size() > 300 && os::is_file(deep / "deep-file.txt"),
        "tree removal: a path past 300 characters is in the tree");

  // Holds only the links that were really made, so the checks still run where the system makes
  // none and the note says what was covered.
  std::vector<std::string> links;
  const fs::path folder_link = tree / "inner/folder-link";
  ::CreateSymbolicLinkW(folder_link.c_str(), outside.c_str(), 0x1 /* directory */ | 0x2 /* unprivileged */);
  // The attributes are those of the link itself. Asking for them shows whether a link exists,
  // whatever CreateSymbolicLinkW answered.
  if (::GetFileAttributesW(folder_link.c_str()) != INVALID_FILE_ATTRIBUTES) links.push_back("a folder link");
  const fs::path file_link = tree / "file-link.txt";
  ::CreateSymbolicLinkW(file_link.c_str(), (outside / "keep.txt").c_str(), 0x2);
  if (::GetFileAttributesW(file_link.c_str()) != INVALID_FILE_ATTRIBUTES) links.push_back("a file link");
  // A junction: a folder with a mount-point reparse point naming the outside folder.
  const fs::path junction = tree / "junction";
  ::CreateDirectoryW(junction.c_str(), nullptr);
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all, and FILE_FLAG_OPEN_REPARSE_POINT
  // opens the folder itself instead of what it may point at.
  HANDLE handle = ::CreateFileW(junction.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    const std::wstring target = L"\\??\\" + outside.native();
    // 8 bytes of header, 8 for the four offsets and lengths, then the path with room for two
    // terminators. A target of 20 characters gives 8 + 8 + 22 * 2 = 60 bytes, of which 52 count as
    // data.
    std::vector<unsigned char> buffer(8 + 8 + (target.size() + 2) * sizeof(wchar_t), 0);
    // Writes the low byte first, as the structure wants it. The value must fit 16 bits, since
    // higher bits would be lost.
    auto put16 = [&](std::size_t at, std::size_t value) {
      buffer[at] = static_cast<unsigned char>(value & 0xFF);
      buffer[at + 1] = static_cast<unsigned char>(value >> 8);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, 4);
    put16(4, buffer.size() - 8);                      // the data's length
    put16(8, 0);                                      // substitute name: offset, length
    // Counted in bytes and without the terminator: 20 characters give 40.
    put16(10, target.size() * sizeof(wchar_t));
    // The empty print name starts behind the first name and its terminator, so at 42 for a target
    // of 20 characters.
    put16(12, (target.size() + 1) * sizeof(wchar_t)); // print name: offset, length (empty)
    put16(14, 0);
    std::memcpy(buffer.data() + 16, target.data(), target.size() * sizeof(wchar_t));
    DWORD returned = 0;
    // Setting the reparse point is not enough to count: the file behind the junction must be
    // reachable through it too.
    if (::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                          0, &returned, nullptr) &&
        os::is_file(junction / "keep.txt"))
      links.push_back("a junction");
    ::CloseHandle(handle);
  }
  std::string made;
  for (const std::string& link : links) made += (made.empty() ? "" : ", ") + link;
  std::printf("note: tree removal with %s\n", made.empty() ? "no link (this Wine makes none)" : made.c_str());

  auto removed = os::remove_tree(tree);
  // The sum is "abc" 3 + "12" 2 + "12345" 5 = 10. The 4 bytes of "kept" would make it 14 or more
  // if a link had been followed and its target counted.
  check(removed && *removed == 10, "tree removal: the tree goes and its files' bytes are counted",
        removed ? std::to_string(*removed) : removed.error());
  // The second test asks the system directly. The "\\?\" prefix switches path clean-up off, so the
  // path is normalised and given backslashes first.
  check(!os::exists(tree) && ::GetFileAttributesW((L"\\\\?\\" + tree.lexically_normal().make_preferred().native()).c_str()) == INVALID_FILE_ATTRIBUTES,
        "tree removal: nothing of the tree is left");
  auto kept = os::read_file(outside / "keep.txt");
  check(kept && *kept == "kept" && os::is_directory(outside), "tree removal: what links inside pointed at stays (" +
        (made.empty() ? std::string("no link") : made) + ")");
  auto refused = os::remove_tree(tree);
  check(!refused, "tree removal: a missing tree is an error");
}

void check_runner(const fs::path& temp) {
  // `text` is the whole output when `ok` is set, otherwise the whole error message.
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    bool ok;
    std::string text;
  };
  // The arguments row gathers what Windows quoting gets wrong most easily: an empty argument,
  // quotes, trailing backslashes and a backslash before a quote. The child prints each in
  // brackets, so a wrong split changes the text.
  const std::vector<Case> cases = {
      {"output of a child that exits 0 is kept whole", {"print"}, true, "{\"a\": 1}\r\nsecond line\n"},
      {"non-zero exit gives trimmed standard error", {"stderr-exit"}, false, "usage: child MODE"},
      {"non-zero exit without standard error gives trimmed output", {"stdout-exit"}, false, "only output"},
      {"non-zero exit without output gives an empty message", {"silent"}, false, ""},
      {"invalid UTF-8 becomes U+FFFD", {"bad-utf8"}, true, "\xEF\xBF\xBD ok"},
      {"arguments come back unchanged",
       {"args", "a b", "", "q\"uote", "back\\\\", "tail\\", "x\\\"y", "\xC3\xBCn\xC3\xAF", "tab\there"},
       true,
       "[a b][][q\"uote][back\\\\][tail\\][x\\\"y][\xC3\xBCn\xC3\xAF][tab\there]"},
      {"standard input is the null device without input", {"stdin-is-empty"}, true, "empty"},
  };
  for (const Case& c : cases) {
    auto result = run_process(child(c.arguments));
    const bool ok = c.ok ? (result && *result == c.text) : (!result && result.error() == c.text);
    check(ok, c.what, shown(result));
  }

  {
    auto request = child({"echo"});
    request.input = std::string("{\"jsonrpc\":\"2.0\"}\nsecond\n");
    // The echoing child answers only after its input has ended, so getting a result also shows
    // that the runner closed the pipe after the last byte.
    auto result = run_process(request);
    check(result && *result == *request.input, "input reaches the child and ends", shown(result));
  }
  {
    auto result = run_process(child({"log-flood"}));
    check(result && *result == "answered", "a child logging past the limit is read to its end, not stopped",
          shown(result));
    // This local `failed` hides the counter of the same name within the block; check still counts
    // in the global one.
    auto failed = run_process(child({"log-flood", "fail"}));
    // The 40 bytes leave room for the bracketed note put in front of the kept text. The last three
    // "l" show that the end of the flood was kept, not its beginning.
    check(!failed && failed.error().size() <= MAX_FAILURE_TEXT_BYTES + 40 &&
              failed.error().starts_with("[") && failed.error().ends_with("lllthe reason"),
          "a long failure text keeps its end and says how much was cut",
          failed ? *failed : failed.error().substr(0, 80));
  }
  {
    auto result = run_process(child({"flood"}));
    // Reaching the limit is no failure: the run succeeds with exactly MAX_STDOUT_BYTES of the 10
    // MiB written.
    check(result && result->size() == MAX_STDOUT_BYTES, "standard output is cut at 8 MiB",
          result ? std::to_string(result->size()) : result.error());
  }
  {
    auto request = child({"cwd"});
    request.working_folder = temp;
    auto result = run_process(request);
    // Compared as folders and not as text, because one folder can be written in several ways, for
    // example with short names.
    check(result && fs::equivalent(os::path_from_text(*result), temp), "working folder is set", shown(result));
  }
  {
    RunRequest request;
    request.program = temp / "missing.exe";
    auto result = run_process(request);
    const std::string prefix = "Cannot start " + os::path_to_text(request.program) + ": ";
    // Error 2 is the system's "file not found". The message must name the program as well as the
    // cause.
    check(!result && result.error().starts_with(prefix) && result.error().ends_with(" (os error 2)"),
          "a missing program cannot start", shown(result));
  }
  {
    const auto start = Clock::now();
    auto result = run_process(child({"sleep", "20000"}, 1));
    const double took = seconds_since(start);
    // The lower bound shows that the limit was waited for, and the upper one that the child's 20 s
    // sleep was not.
    check(!result && result.error() == TIMEOUT_MESSAGE && took >= 1.0 && took < 3.0,
          "a child past its limit is ended", shown(result) + " after " + std::to_string(took) + " s");
  }
  {
    // The child ends at once, but a process it started holds the output pipe.
    const auto start = Clock::now();
    // If the runner waited for the pipe to close, this would take the helper's 20 s and not the
    // limit of 2 s.
    auto result = run_process(child({"grandchild", "20000"}, 2));
    const double took = seconds_since(start);
    check(!result && result.error() == TIMEOUT_MESSAGE && took < 4.0,
          "a grandchild holding the pipe does not hang the run", shown(result) + " after " + std::to_string(took) + " s");
  }
  {
    // Input far beyond a pipe's buffer to a child that fills its own output pipe before reading.
    auto request = child({"answer-first"});
    request.input = std::string(4 << 20, '\0');
    // The pattern makes lost or swapped pieces visible. i * 7 alone repeats every 26 bytes, and i
    // / 251 shifts it: index 0 gives "a", 1 gives "h", and 251 gives "q" where the first part
    // alone would give "p".
    for (std::size_t i = 0; i < request.input->size(); ++i) (*request.input)[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    const auto start = Clock::now();
    auto result = run_process(request);
    // The child's own 1 MiB must come first and the echoed input after it, with nothing missing
    // between them.
    check(result && *result == std::string(1 << 20, 'o') + *request.input,
          "large input to a child that answers first keeps every byte",
          (result ? std::to_string(result->size()) + " bytes" : result.error()) + " after " +
              std::to_string(seconds_since(start)) + " s");
  }
  {
    auto result = run_process(child({"zero-write"}));
    check(result && *result == "firstsecond", "a zero-length write is not the end of output", shown(result));
  }
  check_process_tree(temp);
  {
    // A slow run on one thread must not hold a pipe end of a quick run on another.
    std::atomic<bool> slow_started = false;
    // The flag is set just before the slow run begins, so the quick runs start at about the same
    // time. The thread uses locals by reference and must be joined before they go.
    std::thread slow([&] {
      slow_started = true;
      run_process(child({"sleep", "4000"}));
    });
    while (!slow_started) std::this_thread::yield();
    double worst = 0;
    bool all_ok = true;
    for (int i = 0; i < 8; ++i) {
      const auto start = Clock::now();
      auto result = run_process(child({"print"}));
      worst = std::max(worst, seconds_since(start));
      all_ok = all_ok && result.has_value();
    }
    slow.join();
    // A quick run whose pipe end had leaked into the slow child would see its output end only
    // after that child's 4 s, well over the 2.5 s allowed.
    check(all_ok && worst < 2.5, "concurrent runs do not inherit each other's pipes",
          "slowest quick run " + std::to_string(worst) + " s");
  }
}

// Output checks and environment additions of the runner.
void check_runner_additions() {
  {
    auto request = child({"sleep", "60000"}, 30);
    // Returning true ends the wait: the child would sleep for 60 s and the limit is 30 s, yet the
    // run must succeed with the output it has so far.
    request.output_complete = [](std::string_view output) { return output == "started"; };
    const auto begin = Clock::now();
    auto result = run_process(request);
    const double took = std::chrono::duration<double>(Clock::now() - begin).count();
    check(result && *result == "started" && took < 10.0, "a child whose output is complete is ended at once",
          shown(result) + " after " + std::to_string(took) + " s");
  }
  ::SetEnvironmentVariableW(L"CORVANE_RUNNER_OLD", L"old");
  ::SetEnvironmentVariableW(L"CORVANE_RUNNER_KEPT", L"kept");
  // Names are looked up without regard to case on Windows, so both spellings of the old name must
  // give the new value. The kept variable shows that the additions join the inherited environment
  // and do not replace it.
  const std::pair<const char*, std::string> expected[] = {
      {"corvane_runner_old", "n\xC3\xBCw"}, {"CORVANE_RUNNER_OLD", "n\xC3\xBCw"}, {"CORVANE_RUNNER_KEPT", "kept"},
      {"CORVANE_RUNNER_NEW", "a=b"}};
  for (const auto& [name, value] : expected) {
    auto request = child({"env", name});
    // "Corvane_Runner_Old" must replace the variable set above in capitals, not stand beside it.
    // In "a=b" the second "=" belongs to the value.
    request.environment = {{"Corvane_Runner_Old", "n\xC3\xBCw"}, {"CORVANE_RUNNER_NEW", "a=b"}};
    auto result = run_process(request);
    check(result && *result == value, std::string("environment additions: ") + name, shown(result));
  }
}

// Declared ahead because check_long_paths needs it before its definition further down.
bool running_under_wine();

// Every file call works on paths past MAX_PATH (260), whatever the system's long-path policy.
void check_long_paths(const fs::path& temp) {
  const std::string segment(90, 'd');
  const fs::path top = temp / "long";
  const fs::path deep = top / segment / segment / segment;
  const fs::path file = deep / "file-with-a-long-name.txt";
  const std::string where = " (" + std::to_string(file.native().size()) + " characters)";
  // Guards the checks below: they would prove nothing if the path were short.
  check(file.native().size() > 300, "the long path is past MAX_PATH" + where);
  check(os::create_directories(deep).has_value() && os::is_directory(deep), "long path: folders are made" + where);
  check(os::write_file(file, "long").has_value(), "long path: a file is written" + where);
  auto read = os::read_file(file);
  check(read && *read == "long", "long path: the file is read" + where, read ? "" : read.error());
  auto attributes = os::own_attributes(file);
  check(attributes && attributes->kind == os::FileKind::file && os::is_file(file) && os::exists(file),
        "long path: attributes" + where);
  auto canonical = os::canonical_path(file);
  // Error 234 is ERROR_MORE_DATA. It is excused under Wine only, so the same answer on Windows
  // still counts as a failure.
  if (!canonical && canonical.error().ends_with("(os error 234)") && running_under_wine())
    std::printf("skip: long path: canonical form (Wine's GetFinalPathNameByHandleW stops at MAX_PATH)\n");
  else
    check(canonical && canonical->filename() == file.filename(), "long path: canonical form" + where,
          canonical ? os::path_to_text(*canonical) : canonical.error());
  const auto listed = os::list_directory(deep);
  check(listed.size() == 1 && listed[0].filename() == file.filename(), "long path: folder listing" + where);
  const fs::path moved = deep / "moved-file-with-a-long-name.txt";
  // Source and target are both past the limit, so both must get the long form of a path.
  check(os::rename_path(file, moved).has_value() && os::is_file(moved) && !os::exists(file),
        "long path: rename" + where);
  check(os::create_new_directory(deep / "new").has_value(), "long path: a new folder" + where);
  check(os::remove_file(moved).has_value() && !os::exists(moved), "long path: remove" + where);
  // The check's own clean-up, deepest first (the library's removal stops at MAX_PATH).
  for (fs::path folder : {deep / "new", deep, deep.parent_path(), deep.parent_path().parent_path(), top})
    ::RemoveDirectoryW((L"\\\\?\\" + folder.lexically_normal().make_preferred().native()).c_str());
}

void check_os(const fs::path& temp) {
  check(sha256_hex("abc") == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "SHA-256 of abc");
  check(sha256_hex("") == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "SHA-256 of nothing");

  std::array<std::uint8_t, 24> a{}, b{};
  // With 24 random bytes an accidental match is out of the question, so equality would mean that
  // the buffers were not filled.
  check(os::random_bytes(a) && os::random_bytes(b) && a != b, "random bytes differ between calls");

  const auto since = std::chrono::duration_cast<std::chrono::seconds>(os::system_time_since_epoch()).count();
  const auto expected = static_cast<long long>(std::time(nullptr));
  // Windows counts its file time from 1601, which lies 11644473600 s before the Unix epoch; a
  // missing conversion would miss the 5 s window by far.
  check(since > 1600000000 && std::llabs(since - expected) < 5, "system time is Unix time",
        std::to_string(since) + " vs " + std::to_string(expected));

  const std::string text = os::system_error_text(2);
  // The system's own messages end in a line break, which must be gone. " (os error 2)" is 13
  // characters long, so a size above 13 asks for some text before it.
  check(text.ends_with(" (os error 2)") && text.find('\r') == std::string::npos &&
            text.find('\n') == std::string::npos && text.size() > 13,
        "system error text", text);

  // A Windows name may hold half of a surrogate pair, which UTF-8 cannot express. The strict form
  // refuses it, while the other puts U+FFFD in its place.
  const fs::path lone = fs::path(std::wstring(L"a\xD800" L"b"));
  check(!os::path_to_strict_text(lone) && os::path_to_text(lone) == "a\xEF\xBF\xBD" "b",
        "an unpaired surrogate is refused or replaced");
  const std::string unicode = "\xC3\xBCn\xC3\xAF \xF0\x9F\x98\x80";
  check(os::path_to_strict_text(os::path_from_text(unicode)) == unicode, "UTF-8 path text round trip");

  ::SetEnvironmentVariableW(L"CORVANE_CHECK_VALUE", L"\u00fc\xD800");
  check(os::env_text("CORVANE_CHECK_VALUE") == std::optional<std::string>("\xC3\xBC\xEF\xBF\xBD"),
        "environment text with replacement");
  ::SetEnvironmentVariableW(L"CORVANE_CHECK_EMPTY", L"");
  // The system call returns length 0 for an empty variable and for a missing one; only the last
  // error tells them apart.
  check(os::env_text("CORVANE_CHECK_EMPTY") == std::optional<std::string>(""), "empty environment value is set");
  check(!os::env_path("CORVANE_CHECK_UNSET"), "unset environment variable");
  // Far longer than a usual fixed buffer, yet below the 32767 characters Windows allows, so the
  // reader has to size its buffer to the value.
  const std::string long_value(30000, 'v');
  ::SetEnvironmentVariableA("CORVANE_CHECK_LONG", long_value.c_str());
  check(os::env_text("CORVANE_CHECK_LONG") == std::optional<std::string>(long_value), "long environment value");

  auto module = os::running_module_path();
  // The file name is fixed here, so the executable must be built and run under exactly this name.
  check(module && module->filename() == "corvane-platform-check.exe", "running module path",
        module ? os::path_to_text(*module) : module.error());

  const fs::path nested = temp / os::path_from_text("f\xC3\xBC/deep/er");
  check(os::create_directories(nested).has_value() && os::is_directory(nested) && !os::is_file(nested),
        "nested folders are made");
  check(os::create_directories(nested).has_value(), "an existing folder is no error");
  const fs::path file = nested / "data.bin";
  {
    // The length is given because the text holds a zero byte, where the constructor would
    // otherwise stop: a, 0, b, CR, LF are 5 bytes.
    std::string bytes("a\0b\r\n", 5);
    // Written with the system call itself, so this checks read_file without leaning on
    // os::write_file.
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    ::WriteFile(h, bytes.data(), 5, &written, nullptr);
    ::CloseHandle(h);
    auto read = os::read_file(file);
    check(read && *read == bytes, "file bytes are read unchanged");
  }
  check(os::exists(file) && os::is_file(file) && !os::is_directory(file), "a file is a file");
  check(!os::exists(temp / "none") && !os::is_file(temp / "none"), "nothing is nothing");
  check(os::last_write_time(file).has_value() && !os::last_write_time(temp / "none"), "last write time");
  auto made = os::create_directories(file / "sub");
  // A file stands where the parent folder would have to be, so "already there" must not be
  // reported as success.
  check(!made, "a folder below a file cannot be made");
  auto missing = os::read_file(temp / "none.json");
  check(!missing && missing.error().ends_with("(os error 2)"), "a missing file gives the system error text",
        missing ? "read" : missing.error());

  auto listed = os::list_directory(nested);
  // The system lists "." and ".." in every such folder; with them the size would be 3.
  check(listed.size() == 1 && listed[0] == file, "folder listing without dot entries");
  // A missing folder and an empty one look alike to the caller, since the listing carries no
  // error.
  check(os::list_directory(temp / "none").empty(), "a missing folder lists nothing");
}

bool running_under_wine() {
  // Wine's ntdll exports this function and the one in Windows does not.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Containment compares canonical paths component by component: however a path inside a folder is
// written (other case, forward slashes, "..", longer than MAX_PATH), its canonical form lies inside
// the folder's; a sibling whose name only begins like the folder's does not.
void check_containment(const fs::path& temp, const fs::path& dir, const fs::path& plain) {
  // Gives either the path or the error text, so a failing check shows which of the two there was.
  auto text = [](const Result<fs::path>& p) { return p ? os::path_to_text(*p) : p.error(); };
  const auto folder = os::canonical_path(dir);
  os::create_directories(dir / "sub");
  os::create_directories(temp / "files-other");
  os::write_file(temp / "files-other" / "plain.txt", "other");
  std::wstring upper = plain.native();
  for (auto& c : upper) c = static_cast<wchar_t>(::towupper(c));
  std::wstring slashes = plain.native();
  std::replace(slashes.begin(), slashes.end(), L'\\', L'/');
  // The look-alike row is the reason for comparing components: as text "files-other" begins with
  // "files", but as a component it is another name.
  const struct {
    const char* what;
    fs::path path;
    bool inside;
  } cases[] = {
      {"the file", plain, true},
      {"the folder itself", dir, true},
      {"other case", fs::path(upper), true},
      {"forward slashes", fs::path(slashes), true},
      {"through ..", dir / "sub" / ".." / "plain.txt", true},
      {"look-alike sibling", temp / "files-other" / "plain.txt", false},
      {"out through ..", dir / ".." / "files-other" / "plain.txt", false},
  };
  for (const auto& c : cases) {
    auto canonical = os::canonical_path(c.path);
    // Both sides must be canonical before they are compared; the written forms differ in case,
    // slashes and "..".
    check(folder && canonical && os::path_begins_with(*canonical, *folder) == c.inside,
          std::string("containment: ") + c.what, text(canonical) + " in " + text(folder));
  }
  check(os::canonical_path(fs::path(upper)) == os::canonical_path(plain), "other case gives the same canonical path",
        text(os::canonical_path(fs::path(upper))));

  fs::path deep = dir;
  while (deep.native().size() < 300) deep /= std::wstring(40, L'd');
  // Removed from the deepest level up with the "\\?\" prefix, which reaches past MAX_PATH.
  struct RemoveDeep {
    // Made before the folders are, so leaving early on the skip below still cleans up. It walks
    // from the deepest folder up to `top`, which itself stays, and removes the file first because
    // RemoveDirectoryW takes only empty folders.
    fs::path top, deep;
    ~RemoveDeep() {
      ::DeleteFileW((L"\\\\?\\" + (deep / "f.txt").native()).c_str());
      for (fs::path p = deep; p != top; p = p.parent_path()) ::RemoveDirectoryW((L"\\\\?\\" + p.native()).c_str());
    }
  } remove_deep{dir, deep};
  check(os::create_directories(deep).has_value(), "a folder deeper than MAX_PATH is made");
  check(os::write_file(deep / "f.txt", "deep").has_value(), "a file deeper than MAX_PATH is written");
  auto canonical = os::canonical_path(deep / "f.txt");
  if (!canonical && canonical.error().ends_with("(os error 234)") && running_under_wine()) {
    // Wine reads the final path into a buffer of MAX_PATH characters and answers ERROR_MORE_DATA
    // for anything longer; Windows gives the whole path.
    std::printf("skip: a canonical path longer than MAX_PATH (Wine's GetFinalPathNameByHandleW stops at MAX_PATH)\n");
    return;
  }
  // The canonical form must also be usable, so the file is opened through it and not only
  // compared.
  check(folder && canonical && os::path_begins_with(*canonical, *folder) && os::read_file(*canonical) == "deep",
        "a canonical path longer than MAX_PATH lies inside and opens", text(canonical));
}

void check_files(const fs::path& temp) {
  const fs::path dir = temp / "files";
  check(os::create_new_directory(dir).has_value(), "a new folder is made");
  auto again = os::create_new_directory(dir);
  // Error 183 is ERROR_ALREADY_EXISTS. Unlike create_directories, this call must report a folder
  // that is there, so a caller knows it made the folder itself.
  check(!again && again.error().ends_with("(os error 183)"), "an existing folder is not made again",
        again ? "made" : again.error());

  const fs::path plain = dir / "plain.txt";
  check(os::write_file(plain, "plain").has_value() && *os::read_file(plain) == "plain", "a file is written");
  auto attributes = os::own_attributes(plain);
  check(attributes && attributes->kind == os::FileKind::file && !attributes->executable, "a file's own attributes");
  attributes = os::own_attributes(dir);
  check(attributes && attributes->kind == os::FileKind::directory, "a folder's own attributes");
  auto missing = os::own_attributes(dir / "none");
  check(!missing && missing.error().ends_with("(os error 2)"), "a missing file has no attributes",
        missing ? "found" : missing.error());
  // Older Wine answers CreateSymbolicLinkW with success without making a link; check only a
  // link that is really there.
  const fs::path link = dir / "link.txt";
  ::CreateSymbolicLinkW(link.c_str(), plain.c_str(), 0x2 /* allow unprivileged create */);
  if (::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) {
    attributes = os::own_attributes(link);
    check(attributes && attributes->kind == os::FileKind::link, "a symbolic link is not followed");
  }

  auto canonical_file = os::canonical_path(plain);
  auto canonical_dir = os::canonical_path(dir);
  check(canonical_file && canonical_dir && canonical_file->parent_path() == *canonical_dir,
        "canonical paths of a file and its folder agree",
        (canonical_file ? os::path_to_text(*canonical_file) : canonical_file.error()) + " / " +
            (canonical_dir ? os::path_to_text(*canonical_dir) : canonical_dir.error()));
  // Runs here because `plain` must still be in place; it is moved away further down.
  check_containment(temp, dir, plain);

  const fs::path lock = dir / "host-write.lock";
  {
    auto file = os::create_new_file(lock);
    check(file && file->write_all("{\"at\":1,\"pid\":2}").has_value(), "a new file is created and written");
    auto second = os::create_new_file(lock);
    // Error 80 is ERROR_FILE_EXISTS, the answer of a create-new open. It is what lets only one of
    // two callers create the file.
    check(!second && second.error().ends_with("(os error 80)"), "a new file is not created twice",
          second ? "created" : second.error());
    // Others may read and delete it while it is open.
    check(os::read_file(lock).has_value(), "an open lock file can be read");
    const fs::path moved = dir / "recovered-lock.json";
    // `file` is still open here. Windows allows the rename only when the open handle shares
    // deletion.
    check(os::rename_path(lock, moved).has_value() && *os::read_file(moved) == "{\"at\":1,\"pid\":2}",
          "an open lock file can be moved aside");
    check(os::rename_path(moved, lock).has_value(), "and moved back");
  }
  // Outside the block, so the handle is closed. While one is open, a deleted file's name can
  // linger.
  check(os::remove_file(lock).has_value() && !os::exists(lock), "a file is removed");

  // The lock's create-new step: a whole record is put in place, never over a lock that is there.
  {
    const fs::path record = dir / "host-write-record.tmp";
    os::write_file(record, "{\"at\":1,\"pid\":2}");
    os::write_file(lock, "held");
    auto placed = os::place_new_file(record, lock);
    // Three things must hold after the refusal: the error, the old content of the lock, and the
    // record still under its own name for another try.
    check(!placed && placed.error().ends_with("(os error 183)") && *os::read_file(lock) == "held" &&
              os::exists(record),
          "placing a lock never replaces one that is there", placed ? "placed" : placed.error());
    os::remove_file(lock);
    placed = os::place_new_file(record, lock);
    // The record's own name is gone afterwards, so placing is a move and leaves nothing to clean
    // up.
    check(placed && *os::read_file(lock) == "{\"at\":1,\"pid\":2}" && !os::exists(record),
          "a lock is placed where none is", placed ? "" : placed.error());
    os::remove_file(lock);
  }
  {
    const fs::path data = temp / "lock-data";
    LockOutcome took = try_take_install_lock(data);
    LockOutcome again = try_take_install_lock(data);
    // Listed after both attempts, so it also shows that the refused one left no file behind. The 2
    // entries are "host-write.lock" and "install.lock".
    const auto entries = os::list_directory(data);
    auto record = os::read_file(data / "host-write.lock");
    auto parsed = record ? parse_json(*record) : Result<Json>(fail(record.error()));
    check(took.state == LockState::taken && parsed && (*parsed)["pid"] == os::current_pid() &&
              (*parsed)["at"].is_number_unsigned() && (*parsed)["systemLock"] == true,
          "the lock is taken with its whole record", took.lock ? (record ? *record : record.error()) : took.error);
    check(again.state == LockState::held && again.holder && entries.size() == 2,
          "a held lock refuses a second handle of the same process and no temporary file stays", again.error);
    // A record left by a holder that is gone is set aside by the next taker.
    took.lock->release();
    // Only the record goes on release; the "install.lock" file stays in the folder.
    check(!os::exists(data / "host-write.lock") && os::exists(data / "install.lock"), "the lock is released");
    os::write_file(data / "host-write.lock", "{\"at\":1,\"pid\":2,\"systemLock\":true}");
    LockOutcome after = try_take_install_lock(data);
    // The record claims pid 2 and a system lock that nobody holds. The next taker must succeed and
    // hand back what it displaced, so `previous` still shows pid 2.
    check(after.state == LockState::taken && after.set_aside && after.set_aside->previous["pid"] == 2,
          "a record under no system lock is set aside by the next taker", after.error);
    after.lock->release();
    check(!os::exists(data / "host-write.lock"), "the lock is released");
  }

  const fs::path target = dir / "record.json";
  check(os::write_file(target, "old").has_value(), "old record");
  // "b" is given first but "a" is written first, because members are sorted. The record replaces
  // the "old" one written just above.
  check(write_json_atomically(target, Json{{"b", Json::array()}, {"a", 1}}).has_value() &&
            *os::read_file(target) == "{\n  \"a\": 1,\n  \"b\": []\n}",
        "a record is written atomically", *os::read_file(target));
  // `plain` and `target` both exist here, so the rename has to fail. This differs from
  // write_json_atomically, which does replace.
  check(os::rename_path(plain, target).has_value() == false && *os::read_file(target) != "plain",
        "a plain rename never replaces");
  check(os::rename_path(plain, dir / "moved.txt").has_value() && *os::read_file(dir / "moved.txt") == "plain",
        "a plain rename moves");

  auto own = os::process_running(os::current_pid());
  check(own && *own, "this process runs");
  {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(os::system_time_since_epoch()).count();
    const auto started = os::process_start_time(os::current_pid());
    // The lower bound allows for the checks that ran before this one: the process may have started
    // up to 600 s ago.
    check(started && *started <= now && *started >= now - 600, "this process's start time lies before now",
          started ? std::to_string(*started) + " at " + std::to_string(now) : "none");
    check(!os::process_start_time(0xFFFFFFF0u), "an id of no process has no start time");
  }
  auto nobody = os::process_running(0xFFFFFFF0u);
  check(nobody && !*nobody, "an id of no process has ended",
        nobody ? "running" : std::to_string(nobody.error().code));
  STARTUPINFOW startup {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info {};
  std::wstring line = L"\"" + os::running_module_path()->native() + L"\" child silent";
  // No program is named apart from the line, so the system takes it from the first quoted part.
  if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                       &info)) {
    ::WaitForSingleObject(info.hProcess, 10000);
    // The handle held in `info` keeps the ended process known to the system, so being able to open
    // its id proves nothing; process_running has to tell ended from running.
    auto ended = os::process_running(info.dwProcessId);
    check(ended && !*ended, "an ended child has ended");
    // The handle still open keeps the ended process's record, start time included.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(os::system_time_since_epoch()).count();
    const auto started = os::process_start_time(info.dwProcessId);
    // One second of tolerance upwards covers rounding to whole seconds, and 30 s downwards a slow
    // start and the wait above.
    check(started && *started <= now + 1 && *started >= now - 30, "a child's start time is when it started",
          started ? std::to_string(*started) + " at " + std::to_string(now) : "none");
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
  }
}

// A tool whose id and payload folder hold letters outside ASCII goes through the installation
// job: its payload is found in the kit, its package folder, lock and transaction record are made
// under its UTF-8 name. The host here is this program ("plugin ..."), which lists nothing and
// refuses every change, so the tool ends failed after its transaction.
void check_job_with_id_outside_ascii(const fs::path& temp) {
  const std::string id = "w\xC3\xB6rk-t\xC3\xABst";  // "wörk-tëst"
  const std::wstring wide_id = L"w\u00f6rk-t\u00ebst";
  const fs::path kit = temp / "job-kit", data = temp / "job-data";
  // The literal is split because the "c" of "ckages" would otherwise be read as part of the hex
  // escape.
  const std::string payload = "p\xC3\xA4" "ckages/" + id;  // "päckages/…"
  const std::string readme = "A tool named " + id + ".\n";
  os::create_directories(kit / os::path_from_text(payload));
  os::write_file(kit / os::path_from_text(payload) / "readme.txt", readme);
  // contentSha256 is a made-up value of 64 "c", chosen so that the package folder's name can be
  // predicted below.
  const Json tool = {{"id", id},
                     {"version", "1.0.0"},
                     {"selector", id + "@corvane"},
                     {"payload", payload},
                     {"contentSha256", std::string(64, 'c')},
                     {"files", Json::array({{{"path", "readme.txt"}, {"sha256", sha256_hex(readme)}}})}};
  const Json manifest = {{"tools", Json::array({tool})}};
  auto context = std::make_shared<SetupContext>(kit, data, *os::running_module_path(), manifest);
  // The claim is taken before the job and moved into it, so it no longer belongs to this function
  // afterwards.
  auto busy = BusyClaim::try_claim(context->busy);
  run_install_job(context, {id}, std::move(*busy));

  const Json job = copy_job_record(*context);
  // Keeps the last event of this tool that is not "working", so earlier progress reports do not
  // count.
  Json final_event;
  for (const Json& event : job["events"])
    if (event["id"] == id && event["status"] != "working") final_event = event;
  // The first part is what run_refusing_host writes to standard error. The rest is added by the
  // job, as there was no earlier marketplace to go back to.
  const std::string refused = "Error: refused No previous marketplace root was recorded.";
  check(final_event["status"] == "failed" && final_event["message"] == refused,
        "a tool id outside ASCII reaches its transaction", final_event.dump());

  bool package = false;
  // The name is built from the id, the version and the first 12 digits of contentSha256. Comparing
  // the wide form shows that the UTF-8 id was not misread as a local code page.
  for (const auto& entry : os::list_directory(data / "packages"))
    package = package || entry.filename().native().starts_with(wide_id + L"-1.0.0-cccccccccccc");
  check(package, "its package folder is named by its id");
  const auto records = os::list_directory(data / "transactions");
  // records[0] is touched only when there is exactly one record; otherwise an error takes its
  // place and the check below fails without reading past the end.
  auto record = records.size() == 1 ? os::read_file(records[0]) : Result<std::string>(fail("no single record"));
  auto parsed = record ? parse_json(*record) : Result<Json>(fail(record.error()));
  check(records.size() == 1 && records[0].filename().native().starts_with(wide_id + L"-") && parsed &&
            (*parsed)["id"] == id && (*parsed)["state"] == "failed",
        "its transaction record is named by its id", records.empty() ? "none" : os::path_to_text(records[0]));
  check(!os::exists(data / "host-write.lock"), "its lock is gone");
}

void check_net() {
  auto listener = os::Listener::bind_loopback();
  check(listener.has_value(), "listener binds", listener ? "" : listener.error());
  // What follows needs a bound listener, and the failure has been counted already.
  if (!listener) return;
  check(listener->set_nonblocking().has_value(), "listener turns non-blocking");
  auto address = listener->local_address();
  check(address && address->starts_with("127.0.0.1:") && address->size() > 10, "local address",
        address ? *address : address.error());
  if (!address) return;

  auto start = Clock::now();
  auto nothing = listener->accept(100);
  // The wait asked for is 100 ms; the bound of 50 ms leaves room for a coarse timer and still
  // catches a call that returns at once.
  check(nothing && nothing->status == os::AcceptStatus::nothing_waiting && seconds_since(start) >= 0.05, "accept waits and finds nothing");

  SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<u_short>(std::stoi(address->substr(10))));
  // The system completes the connection in the listener's queue, so connect can succeed on this
  // thread before accept is called.
  check(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0, "client connects");
  auto accepted = listener->accept(1000);
  check(accepted && accepted->status == os::AcceptStatus::accepted && accepted->socket.valid(),
        "a waiting connection is accepted");
  if (!accepted || accepted->status != os::AcceptStatus::accepted) return;
  os::Socket& socket = accepted->socket;
  // The listener is non-blocking and an accepted Windows socket takes that over, so blocking mode
  // is set before the time-out can mean anything.
  check(socket.set_blocking() && socket.set_receive_timeout(300), "blocking mode and receive time-out");

  ::send(client, "ping", 4, 0);
  char buffer[16] = {};
  check(socket.receive(buffer, sizeof buffer) == 4 && std::string(buffer, 4) == "ping", "receive");
  // Nobody reads until this call returns, as the client is on the same thread, so the system's
  // buffers have to take the 100000 bytes.
  check(socket.send_all(std::string(100000, 'z')), "send all");
  std::string got;
  // A receive may return any part of the data, here at most 16 bytes, so it is repeated. A closed
  // or failed connection ends the loop and leaves the comparison to fail.
  while (got.size() < 100000) {
    int n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, n);
  }
  check(got == std::string(100000, 'z'), "the client gets every byte");

  start = Clock::now();
  const long timed_out = socket.receive(buffer, sizeof buffer);
  const double took = seconds_since(start);
  // The limit set above is 300 ms. The result must be -1 after a real wait, and the wait must not
  // go on for good.
  check(timed_out == -1 && took > 0.2 && took < 3, "a silent peer times out", std::to_string(took) + " s");

  ::closesocket(client);
  socket.close();
  check(!socket.valid(), "closed socket is invalid");
}

// The table of Windows-rule cases the Linux unit tests read too, checked in the Windows build;
// each quoted command line is also handed to a real child, whose C runtime splits it back.
void check_windows_rules() {
  for (const auto& c : test::quote_cases()) {
    const std::string line = quote_command_line(test::QUOTED_PROGRAM, c.arguments);
    // The splitter returns the program too, so it goes in front of the expected arguments.
    std::vector<std::string> expected{test::QUOTED_PROGRAM};
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    check(test::split_like_crt(line) == expected, std::string("quoting round trip: ") + c.name, line);
    // c.line holds what follows the quoted program. A row with an empty c.line gives no exact text
    // and is checked by the round trips alone.
    std::string want = "\"";
    want.append(test::QUOTED_PROGRAM).append("\"").append(c.line);
    if (!c.line.empty()) check(line == want, std::string("quoted line: ") + c.name, line);
    std::vector<std::string> arguments{"crt-arguments"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    // The real runtime has the last word here: split_like_crt is only a model of it, and a mistake
    // shared with quote_command_line would pass the first check.
    auto result = run_process(child(arguments));
    auto seen = result ? parse_json(*result) : Result<Json>(fail(result.error()));
    check(seen && *seen == Json(c.arguments), std::string("a child's C runtime reads back: ") + c.name, shown(result));
  }
  for (const auto& c : test::search_path_cases())
    check(split_search_path(c.value, ';') == c.entries, std::string("PATH splitting: ") + c.name);
  for (const auto& c : test::alias_cases()) {
    auto attributes = unopenable_reparse_attributes(c.attributes, c.open_error);
    // No attributes at all means that the rule does not apply, which counts as "not a file", just
    // as the directory bit does.
    const bool file = attributes && !(*attributes & WINDOWS_FILE_ATTRIBUTE_DIRECTORY);
    check(file == c.file, std::string("execution alias rule: ") + c.name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  os::init_process();
  const auto args = os::command_line_arguments(argc, argv);
  if (!args.empty() && args[0] == "child") return run_child(args);
  if (!args.empty() && args[0] == "plugin") return run_refusing_host(args);
  if (!args.empty() && args[0] == "as-setup") return run_as_setup(args);

  wchar_t temp_base[MAX_PATH + 1];
  ::GetTempPathW(MAX_PATH + 1, temp_base);
  // The process id in the name keeps two runs at the same time out of each other's files.
  const fs::path temp = fs::path(temp_base) / ("corvane-check-" + std::to_string(os::current_pid()));
  fs::create_directories(temp);

  if (args.size() == 1 && args[0] == "tree") {
    check_process_tree(temp);  // the process tree checks alone, for a quick look
  } else {
    check_windows_rules();
    check_os(temp);
    check_files(temp);
    check_job_with_id_outside_ascii(temp);
    check_net();
    check_runner(temp);
    check_runner_additions();
    check_long_paths(temp);
    check_remove_tree(temp);
    check_child_ends_with_its_setup(temp);
  }

  std::error_code ignored;
  // Uses the error_code form, so a leftover becomes a counted failure below instead of an
  // exception that would lose the totals.
  fs::remove_all(temp, ignored);
  check(!ignored && !os::exists(temp), "the checks' own folder is removed", ignored.message());
  std::printf("platform: %d passed, %d failed\n", passed, failed);
  std::fflush(stdout);
  // The counts are flushed first, so they are out before the process is ended with the result the
  // calling script reads.
  os::exit_process(failed == 0 ? 0 : 1);
}
