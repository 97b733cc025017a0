// Loopback TCP over Winsock.
#include "platform/net.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform/os.h"

namespace corvane::os {

namespace {

SOCKET as_socket(Socket::Handle handle) { return static_cast<SOCKET>(handle); }

std::string socket_error_text() { return system_error_text(::WSAGetLastError()); }

}  // namespace

bool Socket::set_blocking() {
  u_long nonblocking = 0;
  return ::ioctlsocket(as_socket(handle_), FIONBIO, &nonblocking) == 0;
}

bool Socket::set_receive_timeout(unsigned milliseconds) {
  // Winsock takes the time-out as a DWORD of milliseconds, not a timeval.
  DWORD value = milliseconds;
  return ::setsockopt(as_socket(handle_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value),
                      sizeof value) == 0;
}

long Socket::receive(char* buffer, std::size_t size) {
  const int chunk = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  for (;;) {
    int n = ::recv(as_socket(handle_), buffer, chunk, 0);
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
    return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
  }
}

bool Socket::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    int n = ::send(as_socket(handle_), bytes.data(), chunk, 0);
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Socket::close() {
  if (handle_ != kInvalid) {
    ::closesocket(as_socket(handle_));
    handle_ = kInvalid;
  }
}

void Socket::shut_down(Handle handle) {
  if (handle != kInvalid) ::shutdown(as_socket(handle), SD_BOTH);
}

// Windows counts no open handles per process; sockets are bounded by memory alone.
std::optional<std::uint64_t> open_handle_limit() { return std::nullopt; }

Result<Listener> Listener::bind_loopback() {
  // Overlapped, because Winsock honours SO_RCVTIMEO only on such sockets (accepted connections
  // take the listener's attributes); never inherited by the host commands the program starts.
  SOCKET fd = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) return fail(socket_error_text());
  Socket socket(static_cast<Socket::Handle>(fd));
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(socket_error_text());
  if (::listen(fd, 128) != 0) return fail(socket_error_text());
  return Listener(std::move(socket));
}

Result<void> Listener::set_nonblocking() {
  u_long nonblocking = 1;
  if (::ioctlsocket(as_socket(socket_.handle()), FIONBIO, &nonblocking) != 0) return fail(socket_error_text());
  return {};
}

Result<std::string> Listener::local_address() const {
  sockaddr_in address {};
  int length = sizeof address;
  if (::getsockname(as_socket(socket_.handle()), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fail(socket_error_text());
  const auto* octets = reinterpret_cast<const unsigned char*>(&address.sin_addr);
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text += '.';
    text += std::to_string(octets[i]);
  }
  return text + ":" + std::to_string(ntohs(address.sin_port));
}

Result<AcceptOutcome> Listener::accept(unsigned wait_ms) {
  const SOCKET fd = as_socket(socket_.handle());
  WSAPOLLFD p {};
  p.fd = fd;
  p.events = POLLRDNORM;
  int ready = ::WSAPoll(&p, 1, static_cast<INT>(std::min<unsigned>(wait_ms, INT_MAX)));
  if (ready == SOCKET_ERROR) return fail(socket_error_text());
  if (ready == 0) return AcceptOutcome{};
  SOCKET client = ::accept(fd, nullptr, nullptr);
  if (client == INVALID_SOCKET) {
    int code = ::WSAGetLastError();
    // Nothing waiting after all, or a client that gave up before it was taken.
    if (code == WSAEWOULDBLOCK || code == WSAEINTR || code == WSAECONNRESET) return AcceptOutcome{};
    // No socket handle or buffer space left: the connection waits until something is freed.
    if (code == WSAEMFILE || code == WSAENOBUFS)
      return AcceptOutcome{AcceptStatus::out_of_resources, Socket(), system_error_text(code)};
    return fail(system_error_text(code));
  }
  // Accepted sockets are not covered by the listener's no-inherit flag on every Windows version.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(client), HANDLE_FLAG_INHERIT, 0);
  return AcceptOutcome{AcceptStatus::accepted, Socket(static_cast<Socket::Handle>(client)), {}};
}

}  // namespace corvane::os
