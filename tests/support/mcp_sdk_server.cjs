// A stdio MCP server written with the official TypeScript SDK, for the connection probe's
// interoperability test. It offers one tool and ends when its input ends.
const { McpServer } = require("@modelcontextprotocol/sdk/server/mcp.js");
const { StdioServerTransport } = require("@modelcontextprotocol/sdk/server/stdio.js");

const server = new McpServer({ name: "sdk-peer", version: "1.0.0" });
server.registerTool("greet", { description: "Says hello." }, async () => ({
  content: [{ type: "text", text: "Hello from the SDK peer." }],
}));
server.connect(new StdioServerTransport());
