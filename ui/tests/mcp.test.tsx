import { render } from "preact";
import { act } from "preact/test-utils";
import type { McpServerRow } from "../src/bridge/protocol";
import { T, followLanguageSetting } from "../src/texts";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const KEPT = "••••••••";
const stdioRow: McpServerRow = {
  id: "files", label: "文件服务", transport: "stdio", enabled: true, command: "node", args: ["server.js", "--root=/tmp"],
  env: { API_TOKEN: KEPT }, headers: {},
};
const httpRow: McpServerRow = { id: "remote", label: "Remote", transport: "http", enabled: false, url: "https://mcp.example/api", headers: { Authorization: KEPT } };

async function mount(bridge: FakeBridge) {
  const { app, root } = await mountApp(bridge);
  await act(() => void (app.view.value = "preferences"));
  await flush();
  return { app, root };
}

const button = (root: Element, label: string) => root.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`)!;

function type(el: HTMLInputElement | HTMLTextAreaElement, value: string) {
  el.value = value;
  el.dispatchEvent(new Event("input", { bubbles: true }));
}

describe("MCP servers in the preferences", () => {
  it("lists the servers with their status and shows stored credentials only as set", async () => {
    const bridge = new FakeBridge();
    bridge.methods["mcp/read"] = () => ({ servers: [stdioRow, httpRow] });
    bridge.methods["mcp/probe"] = () => ({ ok: true, tools: [{ name: "read", description: "Reads a file", readOnly: true }], durationMs: 4 });
    const { root } = await mount(bridge);
    await flush();
    const items = [...root.querySelectorAll(".mcp-server")];
    expect(items.map((i) => i.querySelector("strong")!.textContent)).toEqual(["文件服务", "Remote"]);
    expect(items[0]!.textContent).toContain(`${T.mcpConnected} · ${T.mcpTools(1)}`);
    expect(items[0]!.textContent).toContain(T.mcpSecretSet);
    expect(items[1]!.textContent).toContain(T.mcpOff);
    // What the latest turn reported when it mounted the servers.
    await act(() => bridge.notify("session/toolsUpdated", { sessionId: "s", tools: [], mcpStatus: { 文件服务: "MCP 启动超时" } }));
    expect(root.querySelector(".mcp-server")!.textContent).toContain("MCP 启动超时");

    await act(() => button(root, `${T.mcpEdit} 文件服务`).click());
    const areas = [...root.querySelectorAll<HTMLTextAreaElement>(".mcp-form textarea")];
    expect(areas[1]!.value).toBe(`API_TOKEN=${KEPT}`);
    expect(root.querySelector(".mcp-form")!.textContent).not.toContain("secret");
  });

  it("shows in its row that a server was dropped for flooding, in the page's language", async () => {
    const bridge = new FakeBridge();
    bridge.methods["mcp/read"] = () => ({ servers: [stdioRow] });
    const { root } = await mount(bridge);
    const dropped = "MCP 服务发送消息过于频繁，已断开连接";
    await act(() => bridge.notify("session/toolsUpdated", { sessionId: "s", tools: [], mcpStatus: { 文件服务: dropped } }));
    const status = () => root.querySelector(".mcp-server [role=status]")!.textContent;
    expect(status()).toContain(dropped);
    expect(root.querySelector(".mcp-server .dot")!.classList.contains("off")).toBe(true);
    await act(() => followLanguageSetting("en"));
    try {
      expect(status()).toContain("The MCP server sent messages too often and was disconnected");
    } finally {
      await act(() => followLanguageSetting("zh-CN"));
    }
  });

  it("adds a server, tests it and switches another off", async () => {
    const bridge = new FakeBridge();
    let stored: McpServerRow[] = [httpRow];
    const written: McpServerRow[][] = [];
    bridge.methods["mcp/read"] = () => ({ servers: stored });
    bridge.methods["mcp/write"] = (p: { servers: McpServerRow[] }) => (written.push(p.servers), (stored = p.servers), { servers: stored });
    const probed: McpServerRow[] = [];
    bridge.methods["mcp/probe"] = (p: { server: McpServerRow }) => (probed.push(p.server), { ok: true, tools: [{ name: "read", description: null, readOnly: true }], durationMs: 3 });
    const { root } = await mount(bridge);

    await act(() => [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === T.mcpAdd)!.click());
    const form = root.querySelector<HTMLFormElement>(".mcp-form")!;
    await act(() => type(form.querySelector("input")!, "Everything"));
    const command = [...form.querySelectorAll<HTMLInputElement>("input:not([type])")][1]!;
    await act(() => type(command, "npx"));
    const areas = [...form.querySelectorAll<HTMLTextAreaElement>("textarea")];
    await act(() => type(areas[0]!, "-y\n@modelcontextprotocol/server-everything"));
    await act(() => type(areas[1]!, "API_KEY=abc123"));
    await act(() => [...form.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === T.mcpTest)!.click());
    await flush();
    expect(probed[0]).toMatchObject({ label: "Everything", transport: "stdio", command: "npx", args: ["-y", "@modelcontextprotocol/server-everything"], env: { API_KEY: "abc123" } });
    expect(root.querySelector(".mcp-form")!.textContent).toContain(`${T.mcpConnected} · ${T.mcpTools(1)}`);
    await act(() => void form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await flush();
    expect(written[0]!.map((r) => r.label)).toEqual(["Remote", "Everything"]);
    expect(root.querySelector(".mcp-form")).toBeNull();

    await act(() => root.querySelector<HTMLInputElement>(`input[aria-label="${T.mcpEnabled} Remote"]`)!.click());
    await flush();
    expect(written[1]![0]).toMatchObject({ id: "remote", enabled: true, headers: { Authorization: KEPT } });
  });

  it("saves with the list it read, and shows the refusal of a list another window changed meanwhile", async () => {
    const bridge = new FakeBridge();
    let stored: McpServerRow[] = [httpRow];
    const expected: unknown[] = [];
    const changed = "MCP 服务配置已被其他操作修改，请刷新后再编辑。";
    bridge.methods["mcp/read"] = () => ({ servers: stored });
    bridge.methods["mcp/write"] = (p: { servers: McpServerRow[]; expectedServers?: McpServerRow[] }) => {
      expected.push(p.expectedServers);
      if (JSON.stringify(p.expectedServers) !== JSON.stringify(stored)) return Promise.reject(new Error(changed));
      stored = p.servers;
      return { servers: stored };
    };
    const { root } = await mount(bridge);
    await act(() => root.querySelector<HTMLInputElement>(`input[aria-label="${T.mcpEnabled} Remote"]`)!.click());
    await flush();
    expect(expected[0]).toEqual([httpRow]);
    expect(stored[0]).toMatchObject({ id: "remote", enabled: true });
    // Another window saves a server of its own; this one still shows the list it read.
    stored = [...stored, stdioRow];
    await act(() => root.querySelector<HTMLInputElement>(`input[aria-label="${T.mcpEnabled} Remote"]`)!.click());
    await flush();
    expect(stored.map((r) => r.id)).toEqual(["remote", "files"]);
    expect(root.querySelector(".mcp-servers [role=alert]")!.textContent).toBe(changed);
    await act(() => followLanguageSetting("en"));
    try {
      await act(() => root.querySelector<HTMLInputElement>(`input[aria-label="${T.mcpEnabled} Remote"]`)!.click());
      await flush();
      expect(root.querySelector(".mcp-servers [role=alert]")!.textContent).toBe("The MCP servers were changed meanwhile; reload them before editing.");
    } finally {
      await act(() => followLanguageSetting("zh-CN"));
    }
    render(null, root);
  });

  it("saves an HTTP server with OAuth on and its client id", async () => {
    const bridge = new FakeBridge();
    let stored: McpServerRow[] = [];
    const written: McpServerRow[][] = [];
    bridge.methods["mcp/read"] = () => ({ servers: stored });
    bridge.methods["mcp/write"] = (p: { servers: McpServerRow[] }) => (written.push(p.servers), (stored = p.servers), { servers: stored });
    bridge.methods["mcp/oauth/status"] = () => ({ status: "not-signed-in" });
    const { root } = await mount(bridge);

    await act(() => [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === T.mcpAdd)!.click());
    const form = root.querySelector<HTMLFormElement>(".mcp-form")!;
    await act(() => type(form.querySelector("input")!, "Signed"));
    const select = form.querySelector("select")!;
    await act(() => {
      select.value = "http";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    const url = [...form.querySelectorAll<HTMLInputElement>("input:not([type])")][1]!;
    await act(() => type(url, "https://mcp.example/api"));
    const oauth = [...form.querySelectorAll<HTMLLabelElement>("label.check")].find((l) => l.textContent === T.mcpOauth)!;
    await act(() => oauth.querySelector("input")!.click());
    const clientId = [...form.querySelectorAll<HTMLLabelElement>("label.field")].find((l) => l.textContent?.startsWith(T.mcpOauthClientId))!;
    await act(() => type(clientId.querySelector("input")!, " tovira-desktop "));
    await act(() => void form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await flush();
    expect(written[0]![0]).toMatchObject({ label: "Signed", transport: "http", url: "https://mcp.example/api", oauth: true, oauthClientId: "tovira-desktop" });
    render(null, root);
  });
});

// The servers' state and tools are the server's: asked when the list is read, again after a
// reload, and replaced by what a later turn's mount reports; the tools are listed by name,
// with their description and the read-only mark.
describe("MCP servers as the server has them", () => {
  const tools = [
    { name: "lookup", description: "Looks a word up", readOnly: true },
    { name: "reveal", description: null, readOnly: false },
  ];
  function serving() {
    const bridge = new FakeBridge();
    const probed: string[] = [];
    bridge.methods["mcp/read"] = () => ({ servers: [stdioRow, httpRow] });
    bridge.methods["mcp/probe"] = (p: { server: McpServerRow }) => (probed.push(p.server.id), { ok: true, tools, durationMs: 5 });
    return { bridge, probed };
  }
  const status = (root: Element) => root.querySelector(".mcp-server .kv")!.textContent;
  const listed = (root: Element) =>
    Array.from(root.querySelectorAll(".mcp-server .mcp-tools li")).map((li) => [li.querySelector("code")!.textContent, li.querySelector(".tag")?.textContent ?? "", li.querySelector("p")?.textContent ?? ""]);

  it("shows each enabled server's state and tools when the list is read, and again after a reload", async () => {
    const { bridge, probed } = serving();
    const first = await mount(bridge);
    await flush();
    // The disabled server is never started to ask.
    expect(probed).toEqual(["files"]);
    expect(status(first.root)).toContain(`${T.mcpConnected} · ${T.mcpTools(2)}`);
    expect(first.root.querySelector(".mcp-tools summary")!.textContent).toBe(T.mcpToolList(2));
    expect(listed(first.root)).toEqual([["lookup", T.mcpReadOnly, "Looks a word up"], ["reveal", "", ""]]);
    expect(first.root.querySelector(".mcp-server .mcp-tools ul")!.getAttribute("aria-label")).toBe(T.mcpToolsOf("文件服务"));
    render(null, first.root);
    // A reloaded page is a new page state: it asks the server again instead of "not connected yet".
    const again = await mount(bridge);
    await flush();
    expect(probed).toEqual(["files", "files"]);
    expect(status(again.root)).toContain(`${T.mcpConnected} · ${T.mcpTools(2)}`);
    expect(status(again.root)).not.toContain(T.mcpUntested);
    render(null, again.root);
  });

  it("takes a later turn's mount report over the test, and keeps the tools when it mounted", async () => {
    const { bridge } = serving();
    const { root } = await mount(bridge);
    await flush();
    await act(() => bridge.notify("session/toolsUpdated", { sessionId: "s", turnId: "t", tools: [], mcpStatus: { 文件服务: "MCP 启动超时" } }));
    expect(status(root)).toContain("MCP 启动超时");
    expect(root.querySelector(".mcp-tools")).toBeNull();
    await act(() => bridge.notify("session/toolsUpdated", { sessionId: "s", turnId: "t2", tools: [], mcpStatus: { 文件服务: "" } }));
    expect(status(root)).toContain(`${T.mcpConnected} · ${T.mcpTools(2)}`);
    expect(listed(root).map((t) => t[0])).toEqual(["lookup", "reveal"]);
    render(null, root);
  });
});
