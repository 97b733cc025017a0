#pragma once
// Writing the one answer of a connection, always with the same protective header block.
#include <string>
#include <string_view>

#include "platform/net.h"

namespace corvane {

inline constexpr std::string_view CONTENT_TYPE_TEXT = "text/plain";
inline constexpr std::string_view CONTENT_TYPE_JSON = "application/json";

// The status line and the eight header lines, each ending in CR LF, then the empty line. The
// reason phrase is "OK" for 200 and "Error" for everything else.
std::string response_head_text(int status, std::string_view content_type, std::size_t body_size);

// Writes the head in one write and then the body until all is sent. A failed write gives the
// answer up silently; the caller closes the connection either way.
void write_response(os::Socket& connection, int status, std::string_view content_type,
                    std::string_view body);

// A plain-text answer: the message alone, no line end.
void write_text_response(os::Socket& connection, int status, std::string_view message);

// A 400 JSON answer {"error": message}; an empty message becomes "Setup request failed".
void write_error_response(os::Socket& connection, std::string_view message);

}  // namespace corvane
