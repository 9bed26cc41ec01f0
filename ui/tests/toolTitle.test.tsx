// A tool item names its tool whether it was seen live or read back from the history, where the
// server adds a one-line summary of the call beside it.
import { createHash } from "node:crypto";
import { render } from "preact";
import { act } from "preact/test-utils";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const SID = "s_1";

describe("a tool item's title", () => {
  it("keeps the tool's name next to the summary the history gives", async () => {
    const bridge = new FakeBridge();
    bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: "读文件", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
    bridge.methods["session/history"] = () => ({
      items: [
        { id: "u1", kind: "userMessage", text: "读一下" },
        { id: "t1", kind: "toolCall", callId: "c1", toolName: "read_file", toolArgs: { path: "notes.txt" }, toolResult: "内容", summary: "notes.txt", durationMs: 3 },
        { id: "t2", kind: "toolCall", callId: "c2", toolName: "current_time", toolArgs: {}, toolResult: "12:00", durationMs: 1 },
      ],
    });
    const { root } = await mountApp(bridge, SID);
    await flush();
    const titles = [...root.querySelectorAll(".fold.tool > summary")].map((s) => [s.querySelector(".tool-name")?.textContent, s.querySelector(".tool-summary")?.textContent ?? null]);
    expect(titles).toEqual([["read_file", "notes.txt"], ["current_time", null]]);
    render(null, root);
  });
});

// An MCP tool's item is titled with its server's name and its own, found in the mount table
// the page builds from the saved servers and their tools as the server names them; the
// mounted name (never read apart) stays as the tooltip.
describe("an MCP tool item's title", () => {
  /** The server's model-facing name, worked out here on the server's own recipe. */
  const mounted = (id: string, server: string, tool: string) => {
    const part = (s: string, n: number) => Array.from(s).slice(0, n).map((c) => (/^[A-Za-z0-9-]$/.test(c) ? c : "_")).join("");
    const bytes = (s: string) => Array.from(new TextEncoder().encode(s));
    const hash = createHash("sha256").update(new Uint8Array([...bytes(id), 0, ...bytes(tool)])).digest("hex").slice(0, 12);
    return `mcp__${part(server, 17)}__${part(tool, 25)}_${hash}`;
  };

  it("names the server and the tool, and leaves a name it cannot place as it came", async () => {
    const row = { id: "sdk-1", label: "Scripted Server", transport: "stdio", enabled: true, command: "node", args: [], env: {}, headers: {} };
    const lookup = mounted("sdk-1", "Scripted Server", "get-sum");
    const stranger = "mcp__Gone__get-sum_0123456789ab";
    const bridge = new FakeBridge();
    bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: "加法", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
    bridge.methods["mcp/read"] = () => ({ servers: [row] });
    bridge.methods["mcp/probe"] = () => ({ ok: true, tools: [{ name: "get-sum", description: "Adds", readOnly: true }], durationMs: 2 });
    bridge.methods["session/history"] = () => ({
      items: [
        { id: "u1", kind: "userMessage", text: "1+2" },
        { id: "t1", kind: "toolCall", callId: "c1", toolName: lookup, toolArgs: { a: 1, b: 2 }, toolResult: "3", durationMs: 3 },
        { id: "t2", kind: "toolCall", callId: "c2", toolName: stranger, toolArgs: {}, toolResult: "?", durationMs: 1 },
        { id: "t3", kind: "toolCall", callId: "c3", toolName: "current_time", toolArgs: {}, toolResult: "12:00", durationMs: 1 },
      ],
    });
    const { root } = await mountApp(bridge, SID);
    await flush(6);
    const names = [...root.querySelectorAll(".fold.tool > summary .tool-name")].map((n) => [n.textContent, n.getAttribute("title")]);
    expect(names).toEqual([["Scripted Server · get-sum", lookup], [stranger, null], ["current_time", null]]);
    // The table was learnt once, however many items asked.
    expect(bridge.rpcCalls("mcp/read")).toHaveLength(1);
    render(null, root);
  });
});
