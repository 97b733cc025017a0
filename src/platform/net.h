#pragma once
// Loopback TCP: the listener the program serves on and the connections it accepts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane::os {

// One accepted connection. Move-only; closed when destroyed.
class Socket {
 public:
  using Handle = std::intptr_t;
  Socket() = default;
  explicit Socket(Handle handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      other.handle_ = kInvalid;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool valid() const { return handle_ != kInvalid; }
  Handle handle() const { return handle_; }
  // Blocking mode for an accepted connection (the listener is non-blocking).
  bool set_blocking();
  // Receive time-out per read operation.
  bool set_receive_timeout(unsigned milliseconds);
  // One read of up to `size` bytes: the count read, 0 when the peer closed, -1 on failure or
  // time-out. Interrupted reads are retried.
  long receive(char* buffer, std::size_t size);
  // Writes all of `bytes`, repeating partial writes; false on failure.
  bool send_all(std::string_view bytes);
  // Closes at once (no half-close).
  void close();
  // Ends both directions of `handle` without closing it, so that a read blocked on it in another
  // thread returns at once. The handle stays the owner's to close.
  static void shut_down(Handle handle);

  static constexpr Handle kInvalid = -1;

 private:
  Handle handle_ = kInvalid;
};

// What one wait on the listener brought.
enum class AcceptStatus {
  accepted,          // `socket` holds the connection
  nothing_waiting,   // the wait ended without a connection to take
  out_of_resources,  // the system had no handle or memory for it; it stays waiting (temporary)
};
struct AcceptOutcome {
  AcceptStatus status = AcceptStatus::nothing_waiting;
  Socket socket;
  std::string error;  // with out_of_resources: the system error text
};

// The most handles (files, sockets, pipes) the process may hold open at once; none when the
// system sets no such count per process.
std::optional<std::uint64_t> open_handle_limit();

// The non-blocking loopback listener.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept : socket_(std::move(other.socket_)) {}
  Listener& operator=(Listener&& other) noexcept = default;

  // A TCP listener on 127.0.0.1 with a port the system picks, backlog 128, not inherited by
  // child processes. Failure: the system error text.
  static Result<Listener> bind_loopback();
  // Switches to non-blocking accepts. Failure: the system error text.
  Result<void> set_nonblocking();
  // The local address as "127.0.0.1:PORT". Failure: the system error text.
  Result<std::string> local_address() const;
  // Waits at most `wait_ms` for a connection and accepts it. A failure is the listener's own
  // (its system error text); a client that gave up, or handles or memory running out, are not.
  Result<AcceptOutcome> accept(unsigned wait_ms);
  void close() { socket_.close(); }

 private:
  explicit Listener(Socket socket) : socket_(std::move(socket)) {}
  Socket socket_;
};

}  // namespace corvane::os
