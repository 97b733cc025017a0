/*
 * Prints the failed property to stderr and aborts, so it never returns.
 */
#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>

namespace corvane::fuzz {

void property_failed(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

}  // namespace corvane::fuzz
