// A small stdio MCP server for the demo kit's tools: it answers "initialize", "tools/list" and
// "tools/call" with one line of JSON each and exits 0 at the end of its input.
//   corvane-mcp-demo --tool ID --title NAME --describe TEXT
#include <cstdio>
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
