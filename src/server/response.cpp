/*
 * Builds and sends answers behind one common head. The text and error variants only choose the
 * status, content type and body, then go through write_response.
 */
#include "server/response.h"

#include <string>

#include "util/json.h"

namespace corvane {

std::string response_head_text(int status, std::string_view content_type, std::size_t body_size) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") + "\r\n";
  head += "Content-Type: ";
  head += content_type;
  // The size is in bytes, not characters, as the client needs it to find the end of the body.
  head += "\r\nContent-Length: " + std::to_string(body_size) + "\r\n";
  // Under this policy the browser runs scripts and applies styles only from the page's own origin,
  // so inline ones in the page would be blocked.
  head +=
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: default-src 'self'; connect-src 'self'; img-src 'self' data:; "
      "style-src 'self'; script-src 'self'; frame-ancestors 'none'; form-action 'none'\r\n"
      "Connection: close\r\n"
      "\r\n";
  return head;
}

void write_response(os::Socket& connection, int status, std::string_view content_type,
                    std::string_view body) {
  // A body without its complete head would mean nothing to the client, so it is not tried.
  if (!connection.send_all(response_head_text(status, content_type, body.size()))) return;
  connection.send_all(body);
}

void write_text_response(os::Socket& connection, int status, std::string_view message) {
  write_response(connection, status, CONTENT_TYPE_TEXT, message);
}

void write_error_response(os::Socket& connection, std::string_view message) {
  // An empty reason would leave the page saying nothing at all.
  if (message.empty()) message = "Setup request failed";
  // Building the text through Json escapes quotes and line breaks in the message.
  write_response(connection, 400, CONTENT_TYPE_JSON, compact_text(Json{{"error", message}}));
}

}  // namespace corvane
