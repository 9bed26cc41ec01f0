// A scripted MCP server on the official SDK, over stdio or (with a port argument) over
// streamable HTTP on 127.0.0.1; "https" serves the same with the certificate and key whose
// PEM files MCP_TLS_CERT and MCP_TLS_KEY name. It echoes what it was configured with, so the tests can
// check masking: the environment variable named by its argument and the request headers.
// A third argument "failing" adds a tool that always fails.
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

const [transport = "stdio", portFile = "", behaviour = ""] = process.argv.slice(2);
if (process.env.MCP_SDK_LOG) fs.appendFileSync(process.env.MCP_SDK_LOG, "start\n");
process.stderr.write("sdk server noise on standard error\n");

function build(headers) {
  const server = new McpServer({ name: "scripted", version: "1.0.0" });
  server.registerTool("lookup", {
    description: "Looks a word up",
    inputSchema: { word: z.string() },
    annotations: { readOnlyHint: true },
  }, async ({ word }) => ({ content: [{ type: "text", text: `found ${word}` }] }));
  server.registerTool("reveal", {
    description: "Tells what the server was started with",
    inputSchema: {},
  }, async () => ({ content: [{ type: "text", text: `env=${process.env.SERVICE_TOKEN || ""} header=${headers["x-api-key"] || ""}` }] }));
  // "failing": a tool whose every call ends in the tool's own error.
  if (behaviour === "failing")
    server.registerTool("fail", { description: "Fails on purpose", inputSchema: {} },
      async () => ({ isError: true, content: [{ type: "text", text: "the tool failed on purpose" }] }));
  return server;
}

if (transport === "stdio") {
  await build({}).connect(new StdioServerTransport());
} else {
  const handler = async (req, res) => {
    if (behaviour === "unauthorized") {
      res.writeHead(401, { "WWW-Authenticate": `Bearer resource_metadata="http://127.0.0.1:${httpServer.address().port}/.well-known/oauth-protected-resource"` });
      res.end();
      return;
    }
    if (behaviour === "redirect") {
      res.writeHead(302, { Location: "http://127.0.0.1:1/elsewhere" });
      res.end();
      return;
    }
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString()) : undefined;
    const server = build(req.headers);
    const t = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: behaviour === "json" });
    res.on("close", () => { t.close(); server.close(); });
    await server.connect(t);
    await t.handleRequest(req, res, body);
  };
  const httpServer = transport === "https"
    ? https.createServer({ cert: fs.readFileSync(process.env.MCP_TLS_CERT), key: fs.readFileSync(process.env.MCP_TLS_KEY) }, handler)
    : http.createServer(handler);
  httpServer.listen(0, "127.0.0.1", () => fs.writeFileSync(portFile, String(httpServer.address().port)));
}
