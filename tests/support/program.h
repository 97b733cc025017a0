#pragma once
// Whole-program tests: the built setup executable started as a child, and raw HTTP over TCP.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

// The running setup program. Its environment is the test's own with `env` applied (a value of
// none removes the variable). Killed when the object goes, unless it has ended.
class SetupProcess {
 public:
  SetupProcess(const std::filesystem::path& executable, std::vector<std::string> arguments,
               std::map<std::string, std::optional<std::string>> env);
  ~SetupProcess();
  SetupProcess(const SetupProcess&) = delete;
  SetupProcess& operator=(const SetupProcess&) = delete;

  // The first line of standard output (without its line feed), waiting at most `limit`.
  std::optional<std::string> read_address(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the exit: its status, or none when it is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // Everything the program wrote to standard error (after it ended).
  std::string stderr_text();
  std::string stdout_text();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
  void drain();
};

// Waits (up to a minute) until a setup process is in a tool's host phase, that is until `lock`
// exists with its record written, then ends that process with SIGKILL. False when the phase was
// not reached in time (the process is then left as it is).
bool kill_in_host_phase(SetupProcess& process, const std::filesystem::path& lock);

// The page address split into its parts.
struct PageAddress {
  std::string host;   // "127.0.0.1:PORT"
  int port = 0;
  std::string token;  // 48 hexadecimal digits
  std::string prefix; // "/TOKEN/"
  std::string origin; // "http://127.0.0.1:PORT"
};
std::optional<PageAddress> parse_page_address(const std::string& line);

// One HTTP exchange as raw bytes.
struct RawResponse {
  bool answered = false;        // any byte came back before the close
  std::string bytes;            // everything received
  int status = 0;
  std::string head;             // status line and headers, up to and including the blank line
  std::string body;
  std::string header(const std::string& lowercase_name) const;
};

// Connects to 127.0.0.1:port, sends `request` (in pieces of `chunk` bytes with `pause` between
// them when chunk > 0), then reads until the server closes or `limit` passes.
RawResponse http_exchange(int port, const std::string& request, std::size_t chunk = 0,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                          std::chrono::milliseconds limit = std::chrono::seconds(15));

// As http_exchange (sent whole), then the client shuts down its sending side (a half-close)
// before it reads.
RawResponse http_exchange_half_closed(int port, const std::string& request,
                                      std::chrono::milliseconds limit = std::chrono::seconds(15));

// A client connection held open by the test. Closed when the object goes.
class ClientConnection {
 public:
  // Connects to 127.0.0.1:port; `connected()` tells whether it worked.
  explicit ClientConnection(int port);
  ~ClientConnection();
  ClientConnection(ClientConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ClientConnection& operator=(ClientConnection&&) = delete;
  ClientConnection(const ClientConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false once the server has closed or reset the connection.
  bool send(const std::string& bytes);
  // Waits at most `limit` for the server's side to end: true when it closed or reset the
  // connection, with whatever it sent before in `received`; false when it is still open.
  bool wait_closed(std::chrono::milliseconds limit, std::string* received = nullptr);

 private:
  int fd_ = -1;
};

// A request the page itself would send: Host, Origin and Sec-Fetch-Site as its own.
std::string page_request(const PageAddress& address, const std::string& method,
                         const std::string& route, const std::string& body = "",
                         const std::string& content_type = "application/json");

// A program started with --serve whose page address was read from its standard output.
struct ServedProgram {
  std::unique_ptr<SetupProcess> process;
  PageAddress address;
};

// Starts `kit_dir`'s executable with "--serve" and `env`, and reads the page address. The
// process is none (and `address` empty) when no valid address line came.
ServedProgram start_served(const std::filesystem::path& kit_dir,
                           std::map<std::string, std::optional<std::string>> env);

}  // namespace corvane::test
