// A small stdio MCP server for the demo kit's tools: it answers "initialize", "tools/list" and
// "tools/call" with one line of JSON each and exits 0 at the end of its input.
//   corvane-mcp-demo --tool ID --title NAME --describe TEXT
// For tests of how a failing server is reported, the variable CORVANE_DEMO_FAULT_{ID} (the tool's
// id as given by --tool) makes it misbehave before it answers anything:
//   "exit:N"        exits with status N, printing nothing;
//   "stderr:N:TEXT" prints TEXT on standard error and exits with status N;
//   "log:BYTES"     logs BYTES bytes on standard error, then serves normally.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

using nlohmann::json;

int main(int argc, char** argv) {
  std::string tool = "demo", title = "Demo tool", describe = "Describes this demo tool.";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--tool") tool = argv[i + 1];
    else if (flag == "--title") title = argv[i + 1];
    else if (flag == "--describe") describe = argv[i + 1];
  }
  if (const char* fault = std::getenv(("CORVANE_DEMO_FAULT_" + tool).c_str())) {
    const std::string text = fault;
    if (text.starts_with("exit:")) return std::atoi(text.c_str() + 5);
    if (text.starts_with("stderr:")) {
      const std::size_t colon = text.find(':', 7);
      std::fputs(text.substr(colon == std::string::npos ? text.size() : colon + 1).c_str(), stderr);
      return std::atoi(text.c_str() + 7);
    }
    if (text.starts_with("log:")) {
      const std::string chunk(4095, 'l');
      for (long long left = std::atoll(text.c_str() + 4); left > 0; left -= 4096) std::fprintf(stderr, "%s\n", chunk.c_str());
    }
  }
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("id")) continue;
    const std::string method = request.value("method", "");
    json reply = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
    if (method == "initialize") {
      std::string version = "2025-06-18";
      if (request.contains("params") && request["params"].is_object() &&
          request["params"].value("protocolVersion", json()).is_string())
        version = request["params"]["protocolVersion"];
      reply["result"] = {{"protocolVersion", version},
                         {"capabilities", {{"tools", json::object()}}},
                         {"serverInfo", {{"name", tool}, {"title", title}, {"version", "0.2.1"}}}};
    } else if (method == "tools/list") {
      reply["result"] = {{"tools", json::array({{{"name", "about"},
                                                 {"description", describe},
                                                 {"inputSchema", {{"type", "object"}}}}})}};
    } else if (method == "tools/call") {
      reply["result"] = {{"content", json::array({{{"type", "text"}, {"text", title + ": " + describe}}})}};
    } else if (method == "ping") {
      reply["result"] = json::object();
    } else {
      reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    std::cout << reply.dump() << '\n' << std::flush;
  }
  return 0;
}
