// SHA-256 through OpenSSL's libcrypto.
#include <openssl/evp.h>

#include "platform/sha256.h"
#include "util/text.h"

namespace corvane {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // EVP_Digest has set length to the 32 bytes SHA-256 yields, so only that part of the larger
  // buffer becomes the 64 digits.
  return hex_lower(std::span<const std::uint8_t>(digest, length));
}

}  // namespace corvane
