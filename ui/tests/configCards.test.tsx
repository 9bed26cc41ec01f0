import { render } from "preact";
import { act } from "preact/test-utils";
import type { ConfigCard } from "../src/bridge/protocol";
import { T } from "../src/texts";
import { button, flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const SID = "s_1";

async function mount(bridge = new FakeBridge()) {
  bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: "配置", workdir: "/w", model: "m", createdAt: "1", updatedAt: "2", turnCount: 1 }] });
  const { app, root } = await mountApp(bridge, SID);
  return { bridge, app, root };
}

/** Lets the page's pending promises and renders finish. */
async function type(el: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement, v: string) {
  await act(() => {
    el.value = v;
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}

const scheduleFields = [
  { key: "name", label: "名称", value: "日报", kind: "text", required: true },
  { key: "kind", label: "运行频率", value: "daily", kind: "select", required: false, options: ["daily", "weekdays", "weekly", "interval", "once"] },
  { key: "days", label: "星期", value: "[1,3]", kind: "json", required: false },
];

function card(id: string, extra: Partial<ConfigCard> = {}): Omit<ConfigCard, "id"> {
  return {
    sessionId: SID, turnId: "t_1", targetId: null, targetName: null, category: "schedule", categoryLabel: "定时任务",
    operation: "save", operationLabel: "保存配置", title: "应用配置", note: "定时任务仅在应用运行时执行。",
    fields: scheduleFields, expiresAt: Date.now() + 1_740_000, ...extra,
  };
}

const request = (id: string, params: unknown) => ({ jsonrpc: "2.0", id, method: "appConfig/request", params });

describe("configuration cards", () => {
  it("confirms the edited values with configuration/respond and shows the receipt", async () => {
    const { bridge, root, app } = await mount();
    bridge.methods["configuration/respond"] = () => ({ text: "已保存定时任务" });
    await act(() => bridge.emit(request("configuration_abc", card("configuration_abc"))));
    const el = root.querySelector(".card.config")!;
    expect(el.textContent).toContain("应用配置");
    expect(el.textContent).toContain("定时任务仅在应用运行时执行。");
    await type(el.querySelector<HTMLInputElement>("input[type=text]")!, "周报");
    await type(el.querySelector("select")!, "weekly");
    await act(async () => button(el, T.configConfirm).click());
    expect(bridge.rpcCalls("configuration/respond")[0]!.params).toEqual({
      id: "configuration_abc", values: { name: "周报", kind: "weekly", days: "[1,3]" },
    });
    expect(root.querySelector(".card.config")).toBeNull();
    expect(app.toasts.value.map((t) => t.text)).toEqual(["已保存定时任务"]);
    render(null, root);
  });

  it("lists a plugin card's details (account, permissions) as text", async () => {
    const { bridge, root } = await mount();
    const details = ["工作号", "network", "<img src=x onerror=alert(1)>"];
    await act(() => bridge.emit(request("configuration_pl", card("configuration_pl", { category: "plugin", noteDetails: details, fields: [] }))));
    const items = Array.from(root.querySelectorAll(".card.config .note-details li")).map((li) => li.textContent);
    expect(items).toEqual(details);
    expect(root.querySelector(".card.config img")).toBeNull();
    render(null, root);
  });

  it("shows verbatim what a stdio server's test will run", async () => {
    const { bridge, root } = await mount();
    const runs = { command: "node", args: ["server.mjs", "--root=/home/u; rm -rf ~"], env: ["API_TOKEN"] };
    await act(() => bridge.emit(request("configuration_mt", card("configuration_mt", { category: "mcp", operation: "test", fields: [], runs }))));
    const shown = root.querySelector(".card.config .config-runs")!;
    expect(shown.textContent).toContain("node");
    expect([...shown.querySelectorAll("pre")].map((p) => p.textContent)).toEqual(["node", "server.mjs\n--root=/home/u; rm -rf ~"]);
    expect(shown.querySelector("code")!.textContent).toBe("API_TOKEN");
    render(null, root);
  });

  it("cancels with the cancel answer", async () => {
    const { bridge, root } = await mount();
    bridge.methods["configuration/respond"] = () => ({ text: "已取消" });
    await act(() => bridge.emit(request("configuration_c", card("configuration_c"))));
    await act(async () => button(root.querySelector(".card.config")!, T.cancel).click());
    expect(bridge.rpcCalls("configuration/respond")[0]!.params).toEqual({ id: "configuration_c", cancel: true });
    expect(root.querySelector(".card.config")).toBeNull();
    render(null, root);
  });

  it("keeps the card with the server's refusal so the form can be corrected", async () => {
    const { bridge, root } = await mount();
    let n = 0;
    bridge.methods["configuration/respond"] = () => {
      if (n++ === 0) throw new Error("间隔分钟无效");
      return { text: "已保存定时任务" };
    };
    await act(() => bridge.emit(request("configuration_r", card("configuration_r"))));
    await act(async () => button(root.querySelector(".card.config")!, T.configConfirm).click());
    await flush();
    expect(root.querySelector(".card.config [role=alert]")!.textContent).toBe("间隔分钟无效");
    await act(async () => button(root.querySelector(".card.config")!, T.configConfirm).click());
    await flush();
    expect(root.querySelector(".card.config")).toBeNull();
    render(null, root);
  });

  it.each([
    ["an empty required field", [{ key: "name", label: "名称", value: "", kind: "text", required: true }], T.configRequired("名称")],
    ["bad JSON", [{ key: "args", label: "启动参数（JSON 数组）", value: "[1,", kind: "json" }], T.configBadJson("启动参数（JSON 数组）")],
  ])("does not send %s", async (_name, fields, text) => {
    const { bridge, root } = await mount();
    await act(() => bridge.emit(request("configuration_v", card("configuration_v", { fields: fields as never }))));
    await act(async () => button(root.querySelector(".card.config")!, T.configConfirm).click());
    expect(bridge.rpcCalls("configuration/respond")).toHaveLength(0);
    expect(root.querySelector(".card.config [role=alert]")!.textContent).toBe(text);
    render(null, root);
  });

  it("sends booleans as booleans, credentials empty unless typed, and keeps a stored secret when left empty", async () => {
    const { bridge, root } = await mount();
    bridge.methods["configuration/respond"] = () => ({ text: "MCP 服务已保存为停用，连接尚未验证" });
    const fields = [
      { key: "transport", label: "传输方式", kind: "select", value: "http", choices: ["http", "stdio"] },
      { key: "headers", label: "请求头（JSON 对象）", kind: "json", value: "", secret: true, isSet: true },
      { key: "clientSecret", label: "OAuth 客户端密钥", kind: "password", value: "", secret: true, required: true, isSet: true },
      { key: "oauth", label: "OAuth", kind: "boolean", value: false },
      { key: "enabled", label: "启用", kind: "boolean", value: true },
    ];
    await act(() => bridge.emit(request("configuration_m", card("configuration_m", { category: "mcp", categoryLabel: "MCP 服务", fields: fields as never }))));
    const el = root.querySelector(".card.config")!;
    expect(el.querySelector<HTMLInputElement>("input[type=password]")!.placeholder).toBe(T.configSecretKept);
    await act(() => el.querySelector<HTMLInputElement>("input[type=checkbox]")!.click());
    await act(async () => button(el, T.configConfirm).click());
    expect(bridge.rpcCalls("configuration/respond")[0]!.params).toEqual({
      id: "configuration_m", values: { transport: "http", headers: "", clientSecret: "", oauth: true, enabled: true },
    });
    render(null, root);
  });

  it("shows cards that were pending before the page loaded, drops expired and withdrawn ones", async () => {
    const bridge = new FakeBridge();
    bridge.methods["configuration/pending"] = () => [
      { ...card("configuration_p"), id: "configuration_p" },
      { ...card("configuration_old", { expiresAt: Date.now() - 1 }), id: "configuration_old" },
    ];
    const { root } = await mount(bridge);
    expect(root.querySelectorAll(".card.config")).toHaveLength(1);
    await act(() => bridge.notify("host/requestCancelled", { id: "configuration_p", method: "appConfig/request" }));
    expect(root.querySelector(".card.config")).toBeNull();
    render(null, root);
  });

  it("cannot be confirmed once expired", async () => {
    const { bridge, root } = await mount();
    await act(() => bridge.emit(request("configuration_e", card("configuration_e", { expiresAt: Date.now() - 5 }))));
    const el = root.querySelector(".card.config")!;
    expect(el.textContent).toContain(T.configExpired);
    expect(button(el, T.configConfirm).disabled).toBe(true);
    render(null, root);
  });
});

describe("phone attachment reads", () => {
  const read = { jsonrpc: "2.0", id: "attachment_0123", method: "attachment/request", params: { attachmentId: "a1", member: null, mode: "read", offset: 0, limit: 4000, sessionId: SID, turnId: "t_1" } };

  it("are refused with an error response frame carrying the request id", async () => {
    const { bridge, root } = await mount();
    await act(() => bridge.emit(read));
    const el = root.querySelector(".card.attachment")!;
    expect(el.textContent).toContain("a1");
    await act(async () => button(el, T.attachmentRefuse).click());
    expect(bridge.frames).toEqual([{ jsonrpc: "2.0", id: "attachment_0123", error: { code: -32000, message: T.attachmentRefused } }]);
    // Nothing goes through desktop_rpc for it.
    expect(bridge.rpcCalls().filter((c) => JSON.stringify(c).includes("attachment_0123"))).toHaveLength(0);
    expect(root.querySelector(".card.attachment")).toBeNull();
    render(null, root);
  });

  it("say so where the window cannot send response frames, and go when withdrawn", async () => {
    const bridge = new FakeBridge();
    bridge.respond = undefined;
    const { root } = await mount(bridge);
    await act(() => bridge.emit(read));
    const el = root.querySelector(".card.attachment")!;
    expect(el.textContent).toContain(T.attachmentUnavailable);
    expect(button(el, T.attachmentRefuse).disabled).toBe(true);
    await act(() => bridge.notify("host/requestCancelled", { id: "attachment_0123", method: "attachment/request" }));
    expect(root.querySelector(".card.attachment")).toBeNull();
    render(null, root);
  });
});
