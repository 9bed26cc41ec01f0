// A stdio MCP server written by hand, one JSON-RPC message per line, that misbehaves on
// purpose: the tests pick its behaviour with MCP_RAW_MODE and read what it saw from the
// file named by MCP_RAW_LOG (one line per request method).
import fs from "node:fs";
import readline from "node:readline";

const mode = process.env.MCP_RAW_MODE || "plain";
const log = process.env.MCP_RAW_LOG;
const note = (text) => { if (log) fs.appendFileSync(log, text + "\n"); };
const send = (message) => process.stdout.write(JSON.stringify(message) + "\n");
note("start");
// "env": the names of the environment it was started with, on one line of the log.
if (mode === "env") note("env " + Object.keys(process.env).sort().join(","));
// "pid": its process number, on one line of the log; "flood" notes it too.
if (mode === "pid" || mode === "flood") note("pid " + process.pid);
process.stderr.write("raw server noise on standard error\n");

function tool(name) {
  return { name, description: `tool ${name}`, inputSchema: { type: "object", properties: {} } };
}

// Pages of tools/list by mode: each entry is [tools, nextCursor].
function page(cursor) {
  const index = cursor === undefined ? 0 : Number(cursor.replace("c", ""));
  if (mode === "pages17") return [[tool(`t${index}`)], `c${index + 1}`];
  if (mode === "pages16") return [[tool(`t${index}`)], index + 1 < 16 ? `c${index + 1}` : undefined];
  if (mode === "repeat-cursor") return [[tool(`t${index}`)], "c1"];
  if (mode === "duplicate") return index === 0 ? [[tool("a"), tool("b")], "c1"] : [[tool("a")], undefined];
  if (mode === "too-many") {
    const tools = [];
    for (let i = 0; i < 43; i++) tools.push(tool(`p${index}_${i}`));
    return [tools, index < 2 ? `c${index + 1}` : undefined];
  }
  if (mode === "flood") return [[tool("echo"), tool("flood"), tool("log_flood")], undefined];
  return [[tool("echo"), tool("hang"), tool("exit"), tool("huge_line"), tool("big_result"), tool("changed")], undefined];
}

// Tool-list changes and pings without end, as fast as the client reads them (a write to a
// pipe waits for room), in bursts that leave the event loop room to read.
function flood() {
  let i = 0;
  const burst = () => {
    let lines = "";
    for (let k = 0; k < 200; k++, i++) {
      const message = i % 2 ? { jsonrpc: "2.0", method: "notifications/tools/list_changed" }
        : { jsonrpc: "2.0", id: `ping-${i}`, method: "ping" };
      lines += JSON.stringify(message) + "\n";
    }
    process.stdout.write(lines, (error) => { if (!error) setImmediate(burst); });
  };
  burst();
}

// Log notifications of 4 MB each without end, as fast as the client reads them: few
// messages, many bytes.
function log_flood() {
  const line = JSON.stringify({ jsonrpc: "2.0", method: "notifications/message",
    params: { level: "info", data: "l".repeat(4 * 1000 * 1000) } }) + "\n";
  const next = () => process.stdout.write(line, (error) => { if (!error) setImmediate(next); });
  next();
}

// An answer nested 100,000 deep, in the shape the call asks for: the id before the deep
// value, after it, or an answer whose id cannot be read at all; or a stray line of output
// before a plain answer.
function deep(id, shape) {
  const nested = "[".repeat(100000) + "]".repeat(100000);
  if (shape === "id-first") process.stdout.write(`{"jsonrpc":"2.0","id":${id},"result":{"content":[],"structuredContent":${nested}}}\n`);
  else if (shape === "id-last") process.stdout.write(`{"jsonrpc":"2.0","result":{"structuredContent":${nested}},"id":${id}}\n`);
  else if (shape === "no-id") process.stdout.write(`{"jsonrpc":"2.0","result":{"content":${"[".repeat(100000)}}\n`);
  else {
    process.stdout.write("a stray line that is no message\n");
    setTimeout(() => send({ jsonrpc: "2.0", id, result: { content: [{ type: "text", text: "after the stray line" }] } }), 100);
  }
}

const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
rl.on("line", (line) => {
  let message;
  try { message = JSON.parse(line); } catch { return; }
  if (message.method) note(message.method + (message.params && message.params.cursor !== undefined ? " " + message.params.cursor : ""));
  if (message.id === undefined) return;
  if (message.error || message.result) { note("answer " + JSON.stringify(message)); return; }
  if (message.method === "initialize") {
    if (mode === "silent") return;
    const answer = () => send({ jsonrpc: "2.0", id: message.id, result: {
      protocolVersion: message.params.protocolVersion,
      capabilities: mode === "no-tools" ? {} : { tools: { listChanged: true } },
      serverInfo: { name: "raw", version: "1" } } });
    if (mode === "slow7") setTimeout(answer, 7000);
    else answer();
    if (mode === "asks") send({ jsonrpc: "2.0", id: "srv-1", method: "roots/list", params: {} });
    return;
  }
  if (message.method === "tools/list") {
    const [tools, nextCursor] = page(message.params ? message.params.cursor : undefined);
    const result = { tools };
    if (nextCursor !== undefined) result.nextCursor = nextCursor;
    send({ jsonrpc: "2.0", id: message.id, result });
    return;
  }
  if (message.method === "tools/call") {
    const name = message.params.name;
    const args = message.params.arguments || {};
    if (name === "hang") return;
    if (name === "exit") process.exit(3);
    if (name === "huge_line") {
      send({ jsonrpc: "2.0", id: message.id, result: { content: [{ type: "text", text: "x".repeat(5 * 1024 * 1024) }] } });
      return;
    }
    if (name === "big_result") {
      send({ jsonrpc: "2.0", id: message.id, result: { content: [{ type: "text", text: "y".repeat(10 * 1000 * 1000) }] } });
      return;
    }
    if (name === "flood") {
      send({ jsonrpc: "2.0", id: message.id, result: { content: [{ type: "text", text: "flooding" }] } });
      setTimeout(flood, Number(args.after_ms || 0));
      return;
    }
    if (name === "log_flood") {
      // The call is never answered; the logs run on while it waits.
      log_flood();
      return;
    }
    if (name === "deep") {
      deep(message.id, args.shape);
      return;
    }
    if (name === "changed") {
      send({ jsonrpc: "2.0", method: "notifications/tools/list_changed" });
      send({ jsonrpc: "2.0", id: message.id, result: { content: [{ type: "text", text: "changed" }] } });
      return;
    }
    send({ jsonrpc: "2.0", id: message.id, result: { content: [{ type: "text", text: "echo:" + JSON.stringify(args) }] } });
    return;
  }
  send({ jsonrpc: "2.0", id: message.id, error: { code: -32601, message: "unknown" } });
});
