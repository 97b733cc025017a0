/*
 * Runs the built setup program as a child process and talks to it over loopback TCP with
 * hand-written HTTP. start_served starts the child, reads its first output line and parses that
 * into a PageAddress, from which page_request builds requests for http_exchange to send.
 * SetupProcess collects the child's output only while one of its methods is being called, so the
 * waiting methods keep draining the pipes. Network helpers report failure through their results,
 * while a child that cannot be started throws.
 */
#include "support/program.h"

#include "support/fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::test {

// The environment is merged in a map, so a value from `env` replaces the inherited one instead of
// standing beside it as a duplicate.
SetupProcess::SetupProcess(const std::filesystem::path& executable, std::vector<std::string> arguments,
                           std::map<std::string, std::optional<std::string>> env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // Splits at the first equals sign only, since a value may contain more of them.
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [name, value] : env) {
    if (value) merged[name] = *value;
    else merged.erase(name);
  }
  std::vector<std::string> env_strings;
  for (auto& [name, value] : merged) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete: growing the vector could move its
  // strings and leave earlier pointers dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string program = executable.string();
  std::vector<char*> argv{program.data()};
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the started program. The copies made below
  // on descriptors 1 and 2 do stay open in it.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is empty, so a program that reads it gets end of file instead of waiting on the
  // test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // Only the read ends are kept. With the parent's write ends closed, end of file comes once the
  // child side has closed its own.
  out_fd_ = out[0];
  err_fd_ = err[0];
  // posix_spawn returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
}

SetupProcess::~SetupProcess() {
  // A stored status means the child was already reaped. Its id may belong to another process by
  // then and must not be signalled.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Takes what is in both pipes now without waiting: poll with a timeout of 0 guards each read,
// which would otherwise block. A pipe that has ended is closed and marked -1, so later calls skip
// it.
void SetupProcess::drain() {
  for (int* fd : {&out_fd_, &err_fd_}) {
    if (*fd < 0) continue;
    std::string& sink = fd == &out_fd_ ? out_ : err_;
    for (;;) {
      pollfd p{*fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      char buffer[4096];
      ssize_t n = ::read(*fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(*fd);
        *fd = -1;
        break;
      }
      sink.append(buffer, static_cast<std::size_t>(n));
    }
  }
}

std::optional<std::string> SetupProcess::read_address(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    drain();
    auto nl = out_.find('\n');
    if (nl != std::string::npos) return out_.substr(0, nl);
    // Output ended before a line feed came, so waiting longer cannot produce an address.
    if (out_fd_ < 0) return std::nullopt;
    // Sleeps until output arrives, but at most 20 ms at a time, so that the deadline is looked at
    // again.
    pollfd p{out_fd_, POLLIN, 0};
    ::poll(&p, 1, 20);
  }
  return std::nullopt;
}

std::optional<int> SetupProcess::wait_exit(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An end by signal is told as the shell does it: 128 plus the signal number, so SIGKILL (9)
      // gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Fetches what the child wrote just before its end and is still in the pipes.
      drain();
      return status_;
    }
    // Tested after waitpid, so even a limit of 0 notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // A child that has filled a pipe blocks in its write and would never exit unless the pipe were
    // emptied here.
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string SetupProcess::stderr_text() {
  drain();
  return err_;
}

std::string SetupProcess::stdout_text() {
  drain();
  return out_;
}

std::optional<PageAddress> parse_page_address(const std::string& line) {
  // The whole line must match: loopback host, decimal port, exactly 48 lowercase hexadecimal
  // digits and a closing slash. Group 1 holds host and port together, so with port 8080 `host`
  // ends in ":8080" while `port` is the number 8080.
  static const std::regex form(R"(^http://(127\.0\.0\.1:([0-9]+))/([0-9a-f]{48})/$)");
  std::smatch m;
  if (!std::regex_match(line, m, form)) return std::nullopt;
  PageAddress a;
  a.host = m[1];
  a.port = std::stoi(m[2]);
  a.token = m[3];
  a.prefix = "/" + a.token + "/";
  a.origin = "http://" + a.host;
  return a;
}

std::string RawResponse::header(const std::string& lowercase_name) const {
  // Starts at the line end after the status line, so that line is never taken for a header. Each
  // turn reads the text between two line ends, and the first header of the wanted name wins.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    std::size_t next = head.find("\r\n", at + 2);
    if (next == std::string::npos) break;
    std::string line = head.substr(at + 2, next - at - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // The received name is lowered and the wanted one is not, so callers must pass it in
      // lowercase.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == lowercase_name) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
      }
    }
    at = next;
  }
  // An absent header and one with an empty value both give an empty text.
  return {};
}

namespace {

RawResponse exchange(int port, const std::string& request, std::size_t chunk, std::chrono::milliseconds pause,
                     std::chrono::milliseconds limit, bool half_close) {
  RawResponse response;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return response;
  }
  // With a chunk of 0 the whole request is one step. A request of 10 bytes with a chunk of 4 goes
  // out as 4, 4 and 2 bytes, with a pause after the first two.
  std::size_t step = chunk == 0 ? request.size() : chunk;
  for (std::size_t at = 0; at < request.size(); at += step) {
    std::size_t n = std::min(step, request.size() - at);
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
    // test program. After a failed send the reading still goes on, since the server may have
    // answered before it closed.
    if (::send(fd, request.data() + at, n, MSG_NOSIGNAL) < 0) break;
    if (chunk != 0 && at + n < request.size()) std::this_thread::sleep_for(pause);
  }
  // The server sees end of input, but the connection can still carry its answer back.
  if (half_close) ::shutdown(fd, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The time left is worked out anew for each read, so `limit` bounds the reading as a whole.
    // Sending and its pauses come before the deadline is set.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[8192];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  response.answered = !response.bytes.empty();
  auto end = response.bytes.find("\r\n\r\n");
  if (end != std::string::npos) {
    // The 4 bytes of the blank line's marker stay with the head. If the marker never came, head
    // and body stay empty and only `bytes` has the data.
    response.head = response.bytes.substr(0, end + 4);
    response.body = response.bytes.substr(end + 4);
    // Skips the 9 characters of "HTTP/1.1 ", and atoi stops at the next space: "HTTP/1.1 200 OK"
    // gives 200. Any other start leaves the status at 0.
    if (response.head.rfind("HTTP/1.1 ", 0) == 0) response.status = std::atoi(response.head.c_str() + 9);
  }
  return response;
}

}  // namespace

RawResponse http_exchange(int port, const std::string& request, std::size_t chunk,
                          std::chrono::milliseconds pause, std::chrono::milliseconds limit) {
  return exchange(port, request, chunk, pause, limit, false);
}

RawResponse http_exchange_half_closed(int port, const std::string& request, std::chrono::milliseconds limit) {
  return exchange(port, request, 0, std::chrono::milliseconds(0), limit, true);
}

ClientConnection::ClientConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves fd_ at -1, the state that the other methods test for.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ClientConnection::~ClientConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool ClientConnection::send(const std::string& bytes) {
  if (fd_ < 0) return false;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // send may accept only part of the bytes, so the loop goes on from where the last call
    // stopped.
    ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

bool ClientConnection::wait_closed(std::chrono::milliseconds limit, std::string* received) {
  // A connection that was never made counts as closed.
  if (fd_ < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // At least one look, however short the limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // Rounding up keeps a last fraction of a millisecond from becoming a zero wait. The lower
    // bound of 0 matters because poll takes a negative timeout as no limit at all.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) return false;
    char buffer[8192];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // 0 is an orderly close and a negative result an error such as a reset; both count as closed.
    if (n <= 0) return true;
    if (received) received->append(buffer, static_cast<std::size_t>(n));
  }
}

std::string page_request(const PageAddress& address, const std::string& method, const std::string& route,
                         const std::string& body, const std::string& content_type) {
  // The prefix already ends in a slash, so `route` is given without a leading one.
  std::string request = method + " " + address.prefix + route + " HTTP/1.1\r\n";
  request += "Host: " + address.host + "\r\n";
  request += "Origin: " + address.origin + "\r\n";
  request += "Sec-Fetch-Site: same-origin\r\n";
  // Only POST announces a body; the length is counted in bytes, as HTTP needs it.
  if (method == "POST") {
    request += "Content-Type: " + content_type + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  return request;
}

ServedProgram start_served(const std::filesystem::path& kit_dir,
                           std::map<std::string, std::optional<std::string>> env) {
  ServedProgram served;
  served.process = std::make_unique<SetupProcess>(kit_dir / "corvane-setup", std::vector<std::string>{"--serve"},
                                                  std::move(env));
  auto line = served.process->read_address();
  auto address = line ? parse_page_address(*line) : std::nullopt;
  if (!address) {
    // Dropping the process object also kills a program that is still running, so a failed start
    // leaves no child behind.
    served.process.reset();
    return served;
  }
  served.address = *address;
  return served;
}

bool kill_in_host_phase(SetupProcess& process, const std::filesystem::path& lock) {
  bool in_host_phase = false;
  for (int i = 0; i < 60000 && !in_host_phase; ++i) {
    // The file exists for a moment before its record is written, so an empty lock does not count
    // yet.
    in_host_phase = std::filesystem::exists(lock) && !read_file(lock).empty();
    if (!in_host_phase) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Only the signal is sent here. The child is reaped later by wait_exit, which then gives 137, or
  // by the destructor.
  if (in_host_phase) ::kill(process.pid(), SIGKILL);
  return in_host_phase;
}

}  // namespace corvane::test
