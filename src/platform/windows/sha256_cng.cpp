// SHA-256 through Windows CNG.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <limits>

#include "platform/sha256.h"
#include "util/text.h"

namespace corvane {

namespace {

// One provider for the process: opening it is the costly step, and a provider handle may be
// shared by threads that each create their own hash object.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      return BCRYPT_ALG_HANDLE(nullptr);
    return handle;
  }();
  return provider;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  BCRYPT_ALG_HANDLE provider = sha256_provider();
  if (!provider) return {};  // an empty digest matches nothing
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) return {};
  bool ok = true;
  while (ok && !bytes.empty()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), std::numeric_limits<ULONG>::max()));
    ok = BCRYPT_SUCCESS(::BCryptHashData(
        hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0));
    bytes.remove_prefix(chunk);
  }
  std::array<std::uint8_t, 32> digest{};
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  ::BCryptDestroyHash(hash);
  if (!ok) return {};
  return hex_lower(digest);
}

}  // namespace corvane
