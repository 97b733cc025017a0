// Loopback TCP over BSD sockets.
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os.h"

namespace corvane::os {

// Runs TCP on the IPv4 loopback address: a listener binds to a port the kernel picks, reports the
// resulting address, waits for clients with poll and hands each one out as a Socket. Accepted
// sockets start non-blocking, so the receive timeout bounds a receive only after set_blocking has
// cleared that flag. A signal that interrupts a transfer leads to a retry, while one that
// interrupts the wait for a client counts as no client yet.
bool Socket::set_blocking() {
  int fd = static_cast<int>(handle_);
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// A timeval holds whole seconds plus microseconds, so 1500 ms becomes 1 s and 500000 us. Zero
// means no timeout at all: a blocking receive may then wait forever.
bool Socket::set_receive_timeout(unsigned milliseconds) {
  timeval tv {};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  return ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// Returns 0 when the peer has ended its side of the stream. An expired timeout is -1 like other
// failures, with errno telling them apart.
long Socket::receive(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(handle_), buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<long>(n);
  }
}

bool Socket::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop sends the rest. After a false result
    // some bytes may already be on their way.
    ssize_t n = ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Socket::close() {
  if (handle_ != kInvalid) {
    ::close(static_cast<int>(handle_));
    handle_ = kInvalid;
  }
}

// Leaves the descriptor open: a thread blocked in receive wakes up, and the number cannot be
// reused until the owner closes it.
void Socket::shut_down(Handle handle) {
  if (handle != kInvalid) ::shutdown(static_cast<int>(handle), SHUT_RDWR);
}

std::optional<std::uint64_t> open_handle_limit() {
  rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

Result<Listener> Listener::bind_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_error_text(errno));
  Socket socket(fd);
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port; local_address reads back which one it chose.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return fail(system_error_text(errno));
  if (::listen(fd, 128) != 0) return fail(system_error_text(errno));
  return Listener(std::move(socket));
}

// A client can vanish between poll and accept4; with this flag set accept then returns at once
// instead of blocking until the next client.
Result<void> Listener::set_nonblocking() {
  int fd = static_cast<int>(socket_.handle());
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(system_error_text(errno));
  return {};
}

Result<std::string> Listener::local_address() const {
  sockaddr_in address {};
  socklen_t length = sizeof address;
  if (::getsockname(static_cast<int>(socket_.handle()), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fail(system_error_text(errno));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

Result<AcceptOutcome> Listener::accept(unsigned wait_ms) {
  int fd = static_cast<int>(socket_.handle());
  pollfd p {fd, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(wait_ms));
  if (ready < 0 && errno != EINTR) return fail(system_error_text(errno));
  if (ready <= 0) return AcceptOutcome{};
  // accept4 sets both flags in the same step, so a child started by another thread cannot inherit
  // the client.
  int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client < 0) {
    const int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED)
      return AcceptOutcome{};
    // The process or the system ran out of handles, or the kernel of memory: the connection
    // waits in the backlog until something is freed.
    if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM)
      return AcceptOutcome{AcceptStatus::out_of_resources, Socket(), system_error_text(code)};
    return fail(system_error_text(code));
  }
  return AcceptOutcome{AcceptStatus::accepted, Socket(client), {}};
}

}  // namespace corvane::os
