#pragma once
// SHA-256 from the system's cryptography library (OpenSSL's libcrypto, or Windows CNG).
#include <string>
#include <string_view>

namespace corvane {

// The digest of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace corvane
