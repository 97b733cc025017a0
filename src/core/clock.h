#pragma once
// Time stamps and random names. Both are safe from several threads.
#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

// Whole seconds since 1970-01-01 00:00:00 UTC; 0 for a clock set before then.
std::uint64_t unix_now();

// 24 random bytes as 48 lowercase hexadecimal digits; none when the generator fails.
std::optional<std::string> try_random_hex();

// As try_random_hex; a generator failure ends the process with "Windows random generator
// unavailable" on standard error (it is not expected once start-up made the access token).
std::string random_hex();

}  // namespace corvane
