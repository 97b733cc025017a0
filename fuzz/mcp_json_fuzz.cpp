// The reading of a plugin's mcp.json: the servers it declares.
#include "fuzz_input.h"
#include "status/probe.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto servers = declared_mcp_servers(fuzz::as_text(data, size));
  if (servers) fuzz::require(servers->is_object(), "the servers are an object");
  return 0;
}
