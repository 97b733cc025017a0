#pragma once
// The fuzzer's bytes as text, and a way to cut them into pieces at a separator byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pieces of `text` between `separator` bytes (empty pieces kept).
inline std::vector<std::string> pieces(std::string_view text, char separator) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == separator) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

// Ends the run with a message when a property fails, which the fuzzer reports as a crash.
[[noreturn]] void property_failed(const char* what);
inline void require(bool holds, const char* what) {
  if (!holds) property_failed(what);
}

}  // namespace corvane::fuzz
