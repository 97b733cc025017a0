#pragma once
// A tool package made by a test, laid out as the host reads one: the marketplace catalog, the
// plugin manifest and the plugin's files, each listed with its SHA-256 in the tool's kit entry.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/fixtures.h"
#include "util/json.h"

namespace corvane::test {

// One line each: an MCP "initialize" answer (id 1) and a "tools/list" answer (id 2).
inline constexpr const char* INITIALIZE_REPLY =
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"test","version":"1.0.0"}}})";
inline constexpr const char* TOOLS_LIST_REPLY = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})";

class TestPlugin {
 public:
  // The package folder `package` (created) for the tool `id`, selector "{id}@corvane-test-{id}".
  TestPlugin(fs::path package, std::string id);

  const std::string& id() const { return id_; }
  std::string selector() const { return id_ + "@corvane-test-" + id_; }
  const fs::path& package() const { return package_; }
  fs::path root() const { return package_ / "plugins" / id_; }
  // The tool's kit entry: "id", "name", "version", "selector", "payload" and "files".
  Json& entry() { return entry_; }
  const Json& entry() const { return entry_; }

  // Writes `bytes` to `relative` below the package folder and lists it in the kit entry.
  void add_package_file(const std::string& relative, std::string_view bytes, bool executable = false);
  // The same below the plugin root.
  void add_file(const std::string& relative, std::string_view bytes, bool executable = false) {
    add_package_file("plugins/" + id_ + "/" + relative, bytes, executable);
  }
  // An executable shell script below the plugin root.
  void add_script(const std::string& relative, std::string_view body) {
    add_file(relative, "#!/bin/sh\n" + std::string(body), true);
  }
  // The plugin's "mcp.json", written as given so that the order of its members is the test's.
  void declare_servers(std::string_view mcp_json) { add_file("mcp.json", mcp_json); }

 private:
  fs::path package_;
  std::string id_;
  Json entry_;
};

// Whether the process `pid` has ended (gone, or a zombie waiting for its parent), waiting for
// that at most `limit_ms`.
bool process_ended(int pid, int limit_ms = 2000);

}  // namespace corvane::test
