import { render } from "preact";
import { act } from "preact/test-utils";
import { AgentClient } from "../src/bridge/client";
import type { SearchEngineView } from "../src/bridge/protocol";
import { AppState } from "../src/state/app";
import { App } from "../src/views/App";
import { T } from "../src/texts";
import { FakeBridge, manualFrames } from "./fakeBridge";

async function flush() {
  for (let i = 0; i < 4; i++) await act(async () => void (await new Promise((r) => setTimeout(r, 0))));
}

async function mount(bridge: FakeBridge) {
  const app = new AppState(new AgentClient(bridge), manualFrames().scheduler);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(<App app={app} />, root);
    await app.init();
  });
  await act(() => void (app.view.value = "preferences"));
  await flush();
  return { app, root };
}

const button = (root: Element, label: string) => root.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`)!;

function type(el: HTMLInputElement | HTMLSelectElement, value: string, event = "input") {
  el.value = value;
  el.dispatchEvent(new Event(event, { bubbles: true }));
}

// A store as the agent server keeps it: keys never listed, only whether one is set.
function fakeStore(bridge: FakeBridge, engines: SearchEngineView[]) {
  const sent: { method: string; params: Record<string, unknown> }[] = [];
  bridge.methods["search/list"] = () => ({ engines });
  bridge.methods["search/create"] = (p: Record<string, unknown>) => {
    sent.push({ method: "search/create", params: p });
    const e: SearchEngineView = {
      id: engines.length + 1, provider: String(p.provider), name: String(p.name || "Tavily"), baseUrl: String(p.baseUrl ?? ""),
      apiKeySet: !!p.apiKey, enabled: false,
    };
    engines.push(e);
    return e;
  };
  bridge.methods["search/update"] = (p: Record<string, unknown>) => {
    sent.push({ method: "search/update", params: p });
    const e = engines.find((x) => x.id === p.id)!;
    if (typeof p.enabled === "boolean") e.enabled = p.enabled;
    return e;
  };
  bridge.methods["search/test"] = (p: Record<string, unknown>) => (sent.push({ method: "search/test", params: p }), { provider: "tavily", results: [{ title: "t", url: "https://a.example/", snippet: "" }] });
  return sent;
}

describe("Search engines in the preferences", () => {
  it("adds an engine with its key, tests it and makes another the default", async () => {
    const bridge = new FakeBridge();
    const engines: SearchEngineView[] = [{ id: 1, provider: "serpapi", name: "Serp", baseUrl: "", apiKeySet: true, enabled: true }];
    const sent = fakeStore(bridge, engines);
    const { root } = await mount(bridge);
    const first = root.querySelector(".search-engine")!;
    expect(first.textContent).toContain("Serp");
    expect(first.textContent).toContain(T.searchKeySet);

    await act(() => [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === T.searchAdd)!.click());
    const form = root.querySelector<HTMLFormElement>(".search-form")!;
    await act(() => type(form.querySelector("select")!, "tavily", "change"));
    const inputs = [...form.querySelectorAll<HTMLInputElement>("input")];
    await act(() => type(inputs[0]!, "Mine"));
    await act(() => type(inputs[2]!, "tvly-abc"));
    expect(inputs[2]!.type).toBe("password");
    await act(() => void form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await flush();
    expect(sent[0]).toEqual({ method: "search/create", params: { provider: "tavily", name: "Mine", baseUrl: "", apiKey: "tvly-abc" } });
    expect(root.querySelectorAll(".search-engine").length).toBe(2);

    await act(() => button(root, `${T.searchTest} Mine`).click());
    await flush();
    expect(sent.at(-1)).toEqual({ method: "search/test", params: { id: 2, query: "Tovira" } });
    expect(root.querySelectorAll(".search-engine")[1]!.textContent).toContain(T.searchTestOk(1));

    await act(() => button(root, `${T.searchDefault} Mine`).click());
    await flush();
    expect(engines.map((e) => e.enabled)).toEqual([false, true]);

    // Editing without a new key sends no key, so the stored one is kept.
    await act(() => button(root, `${T.searchEdit} Mine`).click());
    await act(() => void root.querySelector(".search-form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await flush();
    expect(sent.at(-1)!.params).not.toHaveProperty("apiKey");
  });
});

describe("web search in the transcript", () => {
  it("shows a search's hits as links and a failure as its text", async () => {
    const SID = "s_1";
    const bridge = new FakeBridge();
    bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: "搜索", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
    const app = new AppState(new AgentClient(bridge), manualFrames().scheduler);
    const root = document.createElement("div");
    document.body.appendChild(root);
    await act(async () => {
      render(<App app={app} />, root);
      await app.init();
      await app.openSession(SID);
    });
    const result = JSON.stringify({
      provider: "tavily", query: "rust",
      results: [{ title: "Rust <b>lang</b>", url: "https://www.rust-lang.org/", snippet: "A language" }, { title: "x", url: "javascript:alert(1)", snippet: "" }],
    });
    const item = { id: "tool_1", kind: "toolCall", toolName: "web_search", toolArgs: '{"query":"rust"}', startedAt: 1 };
    await act(() => bridge.notify("item/started", { sessionId: SID, turnId: "t_1", item }));
    await act(() => bridge.notify("item/completed", { sessionId: SID, turnId: "t_1", item: { ...item, toolResult: result, completedAt: 2 } }));
    await flush();
    const hits = root.querySelector(".search-hits")!;
    expect(hits.textContent).toContain(T.webSearchHits(2));
    const links = [...hits.querySelectorAll("a")];
    expect(links[0]!.getAttribute("href")).toBe("https://www.rust-lang.org/");
    expect(links[0]!.textContent).toBe("Rust <b>lang</b>");
    expect(links[1]!.hasAttribute("href")).toBe(false);

    const failed = { id: "tool_2", kind: "toolCall", toolName: "web_search", toolArgs: "{}", startedAt: 3 };
    await act(() => bridge.notify("item/started", { sessionId: SID, turnId: "t_1", item: failed }));
    await act(() =>
      bridge.notify("item/completed", { sessionId: SID, turnId: "t_1", item: { ...failed, toolFailed: true, toolResult: "请在设置中启用已配置 Key 的搜索引擎", completedAt: 4 } }),
    );
    await flush();
    expect(root.querySelectorAll(".search-hits").length).toBe(1);
    expect(root.textContent).toContain("请在设置中启用已配置 Key 的搜索引擎");
  });
});
