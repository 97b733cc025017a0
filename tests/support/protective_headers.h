#pragma once
// The header lines every answer carries after Content-Type and Content-Length, as the page and
// the browser must receive them.
namespace corvane::test {

inline constexpr const char* PROTECTIVE_HEADER_LINES =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "style-src 'self'; script-src 'self'; frame-ancestors 'none'; form-action 'none'\r\n"
    "Connection: close\r\n";

}  // namespace corvane::test
