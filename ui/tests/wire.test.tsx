// Server search with streamed hits, fork from a message, the context gauge, the memory editor
// and the cards that survive a reload, each against the fake bridge.
import { render } from "preact";
import { act } from "preact/test-utils";
import type { SessionSummary } from "../src/bridge/protocol";
import { SEARCH_DELAY_MS } from "../src/views/Sidebar";
import { T } from "../src/texts";
import { mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const SID = "s_1";
const summary = (id: string, title: string, extra: Partial<SessionSummary> = {}): SessionSummary =>
  ({ id, title, workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1, ...extra });

/** `ownList`: the test answers "session/list" itself. */
async function mount(bridge = new FakeBridge(), ownList = false) {
  if (!ownList) bridge.methods["session/list"] = () => ({ sessions: [summary(SID, "会话一"), summary("s_2", "别的")] });
  const { app, root } = await mountApp(bridge);
  return { bridge, app, root };
}

async function flush(ms = 0) {
  await act(async () => void (await new Promise((r) => setTimeout(r, ms))));
  for (let i = 0; i < 3; i++) await act(async () => void (await new Promise((r) => setTimeout(r, 0))));
}

async function type(el: HTMLTextAreaElement | HTMLInputElement, text: string) {
  await act(() => {
    el.value = text;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

function titles(root: Element) {
  return Array.from(root.querySelectorAll(".tree .session-title")).map((e) => e.textContent);
}

/** A promise the test settles by hand. */
function deferred<T>() {
  let resolve!: (v: T) => void, reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

describe("session search", () => {
  it("streams partial hits, cancels a superseded search and ignores its late answers", async () => {
    const bridge = new FakeBridge();
    const answers: ReturnType<typeof deferred<{ sessions: SessionSummary[] }>>[] = [];
    bridge.methods["session/search"] = () => {
      const d = deferred<{ sessions: SessionSummary[] }>();
      answers.push(d);
      return d.promise;
    };
    bridge.methods["session/search/cancel"] = () => ({ cancelled: true });
    const { root } = await mount(bridge);
    const box = root.querySelector<HTMLInputElement>("input.search")!;
    await type(box, "部署");
    await flush(SEARCH_DELAY_MS + 20);
    const first = bridge.rpcCalls("session/search")[0]!.params;
    expect(first).toEqual({ requestId: expect.any(String), keyword: "部署" });
    expect(root.querySelector(".search-status")!.textContent).toBe(T.searching);

    await act(() => bridge.notify("session/searchPartial", { requestId: first.requestId, keyword: "部署", sessions: [summary("a", "部署脚本", { snippet: "先部署" })] }));
    // Hits of some other search never mix in.
    await act(() => bridge.notify("session/searchPartial", { requestId: "other", keyword: "x", sessions: [summary("z", "无关")] }));
    expect(titles(root)).toEqual(["部署脚本"]);
    expect(root.querySelector(".session-snippet")!.textContent).toBe("先部署");

    await type(box, "部署 日志");
    await flush(SEARCH_DELAY_MS + 20);
    expect(bridge.rpcCalls("session/search/cancel").map((c) => c.params)).toEqual([{ requestId: first.requestId }]);
    const second = bridge.rpcCalls("session/search")[1]!.params;
    expect(second.keyword).toBe("部署 日志");
    expect(second.requestId).not.toBe(first.requestId);
    // The cancelled search's late hits and its failure change nothing.
    await act(() => bridge.notify("session/searchPartial", { requestId: first.requestId, keyword: "部署", sessions: [summary("b", "旧的")] }));
    answers[0]!.reject(new Error("会话搜索已取消"));
    await flush();
    expect(titles(root)).toEqual([]);
    expect(root.querySelector(".search-status")!.textContent).toBe(T.searching);

    answers[1]!.resolve({ sessions: [summary("c", "部署日志"), summary("d", "日志二")] });
    await flush();
    expect(titles(root)).toEqual(["部署日志", "日志二"]);
    expect(root.querySelector(".search-status")!.textContent).toBe("");

    // Clearing the box shows the session tree again without asking the server.
    await type(box, "");
    await flush(SEARCH_DELAY_MS + 20);
    expect(bridge.rpcCalls("session/search")).toHaveLength(2);
    expect(titles(root)).toEqual(["会话一", "别的"]);
    render(null, root);
  });

  it("falls back to matching titles when the server search fails, and says so", async () => {
    const bridge = new FakeBridge();
    bridge.methods["session/search"] = () => Promise.reject(new Error("无法搜索会话"));
    const { root } = await mount(bridge);
    await type(root.querySelector<HTMLInputElement>("input.search")!, "别");
    await flush(SEARCH_DELAY_MS + 20);
    expect(titles(root)).toEqual(["别的"]);
    expect(root.querySelector(".search-status")!.textContent).toBe(`${T.searchFailed}：无法搜索会话`);
    expect(root.querySelector(".search-status")!.getAttribute("role")).toBe("status");
    render(null, root);
  });
});

describe("fork from a message", () => {
  it("forks at the chosen item, opens the new session, and hides the action while a turn runs", async () => {
    const bridge = new FakeBridge();
    let list = [summary(SID, "会话一")];
    bridge.methods["session/list"] = () => ({ sessions: list });
    bridge.methods["session/history"] = (p) => ({
      items: p.sessionId === SID
        ? [{ id: "u1", kind: "userMessage", text: "问题" }, { id: "a1", kind: "agentMessage", text: "回答" }]
        : [{ id: "u1", kind: "userMessage", text: "问题" }],
    });
    bridge.methods["session/fork"] = () => {
      list = [...list, summary("s_f", "会话一", { parentId: SID, updatedAt: 3 })];
      return { sessionId: "s_f" };
    };
    const { app, root } = await mount(bridge, true);
    await act(() => app.openSession(SID));
    await flush();
    const buttons = Array.from(root.querySelectorAll<HTMLButtonElement>(`button[aria-label="${T.forkHere}"]`));
    expect(buttons).toHaveLength(2);
    await act(() => buttons[1]!.click());
    await flush();
    expect(bridge.rpcCalls("session/fork").map((c) => c.params)).toEqual([{ sessionId: SID, itemId: "a1" }]);
    expect(app.currentId.value).toBe("s_f");
    expect(bridge.rpcCalls("session/history").at(-1)!.params).toEqual({ sessionId: "s_f" });

    await act(() => bridge.notify("turn/started", { sessionId: "s_f", turnId: "t1" }));
    expect(root.querySelector(`button[aria-label="${T.forkHere}"]`)).toBeNull();
    render(null, root);
  });

  it("shows the server's refusal and stays in the session", async () => {
    const bridge = new FakeBridge();
    bridge.methods["session/history"] = () => ({ items: [{ id: "u1", kind: "userMessage", text: "问题" }] });
    bridge.methods["session/fork"] = () => Promise.reject(new Error("请先等待当前轮次结束"));
    const { app, root } = await mount(bridge);
    await act(() => app.openSession(SID));
    await flush();
    await act(() => root.querySelector<HTMLButtonElement>(`button[aria-label="${T.forkHere}"]`)!.click());
    await flush();
    expect(app.currentId.value).toBe(SID);
    expect(root.querySelector(".toasts")!.textContent).toContain("请先等待当前轮次结束");
    render(null, root);
  });
});

describe("context gauge", () => {
  it("shows the share of the window, warns near the end, and refreshes when a turn ends", async () => {
    const bridge = new FakeBridge();
    let estimated = 500;
    bridge.methods["session/context"] = (p) => ({
      model: "m", window: 1000, estimatedTokens: estimated, lastInputTokens: 100, compactions: 2, records: [], sessionId: p.sessionId,
    });
    const { app, root } = await mount(bridge);
    await act(() => app.openSession(SID));
    await flush();
    expect(bridge.rpcCalls("session/context")[0]!.params).toEqual({ sessionId: SID });
    const gauge = root.querySelector(".context-gauge")!;
    const meter = gauge.querySelector("meter")!;
    expect(meter.getAttribute("aria-label")).toBe(T.contextUsage);
    expect(meter.getAttribute("value")).toBe("500");
    expect(meter.getAttribute("max")).toBe("1000");
    expect(gauge.textContent).toBe("50%");
    expect(gauge.getAttribute("title")).toContain(`${T.compactions} 2`);

    estimated = 950;
    await act(() => bridge.notify("turn/completed", { sessionId: SID, turnId: "t1" }));
    await flush();
    expect(root.querySelector(".context-gauge")!.textContent).toBe("95%");
    expect(root.querySelector(".context-gauge")!.classList.contains("high")).toBe(true);
    render(null, root);
  });

  it("shows the token count when the window is unknown and keeps its place when the server has no answer", async () => {
    const bridge = new FakeBridge();
    bridge.methods["session/context"] = () => ({ model: "m", window: 0, estimatedTokens: 12345, lastInputTokens: null, compactions: 0 });
    const { app, root } = await mount(bridge);
    await act(() => app.openSession(SID));
    await flush();
    const gauge = root.querySelector(".context-gauge")!;
    expect(gauge.querySelector("meter")).toBeNull();
    expect(gauge.textContent).toBe(T.tokenCount("12.3k"));
    expect(gauge.getAttribute("title")).toContain(T.contextUnknown);

    bridge.methods["session/context"] = () => Promise.reject(new Error("找不到会话"));
    await act(() => app.refreshContext(SID));
    const kept = root.querySelector(".context-gauge")!;
    expect(kept.getAttribute("aria-hidden")).toBe("true");
    expect(root.querySelector(".toasts")!.textContent).toBe("");
    render(null, root);
  });
});

describe("memory editor", () => {
  const doc = (path: string, content: string, exists = true) => ({ path, content, exists, error: "" });

  it("reads both documents, saves with what was read, and shows a stale-version refusal without losing the edit", async () => {
    const bridge = new FakeBridge();
    let global = doc("/h/memory.md", "旧的", true);
    bridge.methods["memory/read"] = () => ({ global, workspace: doc("/w/AGENTS.md", "", false) });
    const saves: any[] = [];
    bridge.methods["memory/save"] = (p) => {
      saves.push(p);
      if (p.scope === "global" && p.expectedContent !== global.content) return Promise.reject(new Error("记忆已被其他操作修改，请刷新后再编辑。"));
      const saved = doc(p.scope === "global" ? "/h/memory.md" : "/w/AGENTS.md", p.content, true);
      if (p.scope === "global") global = saved;
      return saved;
    };
    const { app, root } = await mount(bridge);
    await act(() => app.openSession(SID));
    await act(() => { app.view.value = "memory"; });
    await flush();
    expect(bridge.rpcCalls("memory/read").map((c) => c.params)).toEqual([{ sessionId: SID }]);
    const g = root.querySelector<HTMLTextAreaElement>(`textarea[aria-label="${T.memoryGlobal}"]`)!;
    const w = root.querySelector<HTMLTextAreaElement>(`textarea[aria-label="${T.memoryWorkspace}"]`)!;
    expect(g.value).toBe("旧的");
    const saveOf = (ta: Element) => ta.closest("section")!.querySelector<HTMLButtonElement>("button.primary")!;
    expect(saveOf(g).disabled).toBe(true);

    await type(w, "工作区事实");
    expect(w.closest("section")!.textContent).toContain(T.unsaved);
    await act(() => saveOf(w).click());
    await flush();
    expect(saves[0]).toEqual({ scope: "workspace", content: "工作区事实", expectedContent: "", expectedExists: false, sessionId: SID });
    expect(w.closest("section")!.textContent).toContain(T.saved);

    // Someone else changes the global file after it was read: the save is refused and the edit stays.
    global = doc("/h/memory.md", "别人改的", true);
    await type(g, "我的修改");
    await act(() => saveOf(g).click());
    await flush();
    expect(saves[1]).toEqual({ scope: "global", content: "我的修改", expectedContent: "旧的", expectedExists: true });
    const alert = g.closest("section")!.querySelector('[role="alert"]')!;
    expect(alert.textContent).toBe("记忆已被其他操作修改，请刷新后再编辑。");
    expect(g.value).toBe("我的修改");

    // Reading again takes the newer text as the base; Ctrl+S then saves against it.
    await act(() => Array.from(g.closest("section")!.querySelectorAll("button")).find((b) => b.textContent === T.reload)!.click());
    await flush();
    expect(g.value).toBe("别人改的");
    await type(g, "别人改的\n我的修改");
    await act(() => void g.dispatchEvent(new KeyboardEvent("keydown", { key: "s", ctrlKey: true, bubbles: true, cancelable: true })));
    await flush();
    expect(saves[2]).toEqual({ scope: "global", content: "别人改的\n我的修改", expectedContent: "别人改的", expectedExists: true });
    expect(g.closest("section")!.querySelector('[role="alert"]')).toBeNull();
    render(null, root);
  });

  it("shows only the global memory without an open session", async () => {
    const bridge = new FakeBridge();
    bridge.methods["memory/read"] = () => ({ global: doc("/h/memory.md", "x"), workspace: null });
    const { app, root } = await mount(bridge);
    await act(() => { app.view.value = "memory"; });
    await flush();
    expect(bridge.rpcCalls("memory/read").map((c) => c.params)).toEqual([{}]);
    expect(root.querySelector(`textarea[aria-label="${T.memoryWorkspace}"]`)).toBeNull();
    expect(root.textContent).toContain(T.memoryNoWorkspace);
    render(null, root);
  });
});

describe("requests waiting from before a reload", () => {
  it("shows the pending approval and question cards after start-up", async () => {
    const bridge = new FakeBridge();
    bridge.methods["approval/pending"] = () => ({ approvals: [{ id: "ap1", sessionId: SID, turnId: "t", kind: "write", title: "写入 a.txt" }] });
    bridge.methods["question/pending"] = () => ({
      questions: [{ id: "q1", sessionId: SID, turnId: "t", question: "选哪个？", options: [{ label: "甲", description: "" }], multiSelect: false, at: 1 }],
    });
    const { app, root } = await mount(bridge);
    await act(() => app.openSession(SID));
    await flush();
    expect(root.textContent).toContain("写入 a.txt");
    expect(root.textContent).toContain("选哪个？");
    render(null, root);
  });
});
