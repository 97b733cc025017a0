#include "server/connection.h"

#include <array>

#include "server/bounded_read.h"
#include "server/http_limits.h"
#include "server/request_head.h"
#include "server/routes.h"

namespace corvane {
namespace {

// Reads until the head is complete: its length, or none when the connection is to be closed
// unanswered (read failure, time-out, the head deadline, peer close, or too much before the
// blank line).
std::optional<std::size_t> read_head(os::Socket& connection, Deadline deadline, std::string& received) {
  std::array<char, READ_SIZE> buffer;
  for (;;) {
    const std::size_t searched = received.size();
    const long n = receive_before(connection, deadline, buffer.data(), buffer.size());
    if (n <= 0) return std::nullopt;
    received.append(buffer.data(), static_cast<std::size_t>(n));
    const HeadScanResult scan = scan_head_end(received, searched);
    if (scan.state == HeadScan::too_large) return std::nullopt;
    if (scan.state == HeadScan::complete) return scan.head_length;
  }
}

// Every early return is a silent close: the caller closes the connection in all cases.
void serve_one_request(TableConnection& entry, const std::string& access_token,
                       const std::string& origin, const SharedContext& context) {
  const Deadline head_deadline = deadline_in(HEAD_DEADLINE_MS);
  os::Socket& connection = entry.socket();
  // The listener is non-blocking and accepted connections inherit that.
  if (!connection.set_blocking()) return;

  std::string received;
  const auto head_length = read_head(connection, head_deadline, received);
  if (!head_length) return;
  entry.head_complete();
  const auto head = parse_request_head(std::string_view(received).substr(0, *head_length));
  if (!head) return;
  handle_request(connection, *head, received, *head_length, access_token, origin, context);
}

}  // namespace

void serve_connection(TableConnection connection, std::string access_token, std::string origin,
                      SharedContext context) {
  serve_one_request(connection, access_token, origin, context);
  // At once and whole: nothing more the client sends is read.
  connection.close();
}

}  // namespace corvane
