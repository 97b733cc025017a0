#pragma once
// Errors are values: an operation gives its result or exactly one user-facing message.
#include <expected>
#include <string>

namespace corvane {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for the failure side: `return fail("Unknown collection tool");`
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace corvane
