import { render } from "preact";
import { act } from "preact/test-utils";
import type { SessionSummary } from "../src/bridge/protocol";
import { buildTree, type Node } from "../src/views/Sidebar";
import { T } from "../src/texts";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const summary = (id: string, title: string, extra: Partial<SessionSummary> = {}): SessionSummary =>
  ({ id, title, workdir: "/w", model: "m", createdAt: "2026-12-27T10:00:00+00:00", updatedAt: "2026-12-27T10:00:00+00:00", turnCount: 1, ...extra });

const shape = (ns: Node[]): unknown => ns.map((n) => (n.children.length ? { [n.s.id]: shape(n.children) } : n.s.id));

beforeEach(() => localStorage.clear());

describe("session tree", () => {
  it.each([
    ["a fork under its source, a child under its parent",
      [summary("a", "源"), summary("f", "源 (fork)"), summary("c", "子", { parentId: "a" })], { f: "a" }, [{ a: ["f", "c"] }]],
    ["a fork of a fork under the fork", [summary("a", "源"), summary("f", "f"), summary("g", "g")], { f: "a", g: "f" }, [{ a: [{ f: ["g"] }] }]],
    ["a fork whose source is gone at the top", [summary("f", "f")], { f: "gone" }, ["f"]],
    ["a loop of parents at the top, each once", [summary("a", "a", { parentId: "b" }), summary("b", "b", { parentId: "a" })], {}, ["a", "b"]],
    ["a loop through a fork at the top", [summary("a", "a", { parentId: "b" }), summary("b", "b")], { b: "a" }, ["a", "b"]],
    ["newest first by the server's time text",
      [summary("old", "old", { updatedAt: "2026-12-01T00:00:00+00:00" }), summary("new", "new", { updatedAt: "2026-12-20T00:00:00+00:00" })], {}, ["new", "old"]],
  ])("puts %s", (_name, list, forks, expected) => {
    expect(shape(buildTree(list, forks))).toEqual(expected);
  });

  it("marks a fork shown under its source, not a child", () => {
    const tree = buildTree([summary("a", "源"), summary("f", "源 (fork)"), summary("c", "子", { parentId: "a" })], { f: "a" });
    const kids = tree[0]!.children;
    expect(kids.find((n) => n.s.id === "f")!.forkOf?.id).toBe("a");
    expect(kids.find((n) => n.s.id === "c")!.forkOf).toBeUndefined();
  });
});

describe("forks in the sidebar", () => {
  async function mount(bridge: FakeBridge) {
    const { app, root } = await mountApp(bridge);
    await flush(4);
    return { app, root };
  }

  const underSource = (root: Element) => {
    const src = Array.from(root.querySelectorAll(".tree > li")).find((li) => li.querySelector(".session-title")!.textContent === "源")!;
    return Array.from(src.querySelectorAll(":scope > ul .session-title")).map((t) => t.textContent);
  };

  it("learns a listed fork's source from its work view and shows it under the source", async () => {
    const bridge = new FakeBridge();
    bridge.methods["session/list"] = () => ({ sessions: [summary("s_f", "源 (fork)"), summary("s_a", "源"), summary("s_b", "别的")] });
    bridge.methods["session/work"] = (p) => ({ sessionId: p.sessionId, pending: [], queuedRequestIds: [], goal: null, forkSourceId: p.sessionId === "s_f" ? "s_a" : "", forkItemId: "" });
    const { root } = await mount(bridge);
    // Only the session that looks like a fork is asked about.
    expect(bridge.rpcCalls("session/work").map((c) => c.params.sessionId)).toEqual(["s_f"]);
    expect(underSource(root)).toEqual(["源 (fork)"]);
    expect(root.querySelector(`.fork-mark[aria-label="${T.forkOf} 源"]`)).not.toBeNull();
    expect(root.querySelectorAll(".tree .session-title")).toHaveLength(3);
    render(null, root);
  });

  it("keeps a fork made here under its source after a reload of the page", async () => {
    const bridge = new FakeBridge();
    let list = [summary("s_a", "源")];
    bridge.methods["session/list"] = () => ({ sessions: list });
    bridge.methods["session/fork"] = () => {
      list = [summary("s_g", "改名的分叉"), ...list];
      return { sessionId: "s_g" };
    };
    const first = await mount(bridge);
    await act(() => first.app.openSession("s_a"));
    await act(async () => void (await first.app.fork()));
    await flush(4);
    expect(underSource(first.root)).toEqual(["改名的分叉"]);
    render(null, first.root);
    // A new page over the same storage: the renamed fork is no longer recognisable by its title.
    const again = await mount(bridge);
    expect(underSource(again.root)).toEqual(["改名的分叉"]);
    render(null, again.root);
  });

  it("a search shows hits flat, forks included", async () => {
    const bridge = new FakeBridge();
    bridge.methods["session/list"] = () => ({ sessions: [summary("s_a", "源"), summary("s_f", "源 (fork)")] });
    bridge.methods["session/work"] = (p) => ({ sessionId: p.sessionId, pending: [], queuedRequestIds: [], goal: null, forkSourceId: p.sessionId === "s_f" ? "s_a" : "" });
    bridge.methods["session/search"] = () => ({ sessions: [summary("s_f", "源 (fork)")] });
    const { app, root } = await mount(bridge);
    await act(() => app.searchSessions("源"));
    const input = root.querySelector<HTMLInputElement>("input.search")!;
    await act(() => {
      input.value = "源";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await new Promise((r) => setTimeout(r, 250));
    await flush(4);
    expect(Array.from(root.querySelectorAll(".tree > li > .session .session-title")).map((t) => t.textContent)).toEqual(["源 (fork)"]);
    render(null, root);
  });
});

// Versions of one conversation are one conversation wherever sessions are listed: a search
// and the usage table show one row for it, from which each version can still be opened.
describe("a conversation's versions in search and usage", () => {
  const made = (id: string, minute: number) => summary(id, "旅行计划", { createdAt: `2026-12-27T10:${String(minute).padStart(2, "0")}:00+00:00` });
  // v1 is the first version; v2 and v3 were made from it by editing a message.
  const listed = [made("s_v3", 3), made("s_v2", 2), made("s_v1", 1), summary("s_o", "别的")];
  function withVersions() {
    localStorage.setItem("tovira.versions", JSON.stringify({ s_v2: "s_v1", s_v3: "s_v2" }));
    const bridge = new FakeBridge();
    bridge.methods["session/list"] = () => ({ sessions: listed });
    return bridge;
  }
  const rowTitles = (root: Element) => Array.from(root.querySelectorAll(".tree > li > .session .session-title")).map((t) => t.textContent);

  async function search(root: Element, keyword: string) {
    const input = root.querySelector<HTMLInputElement>("input.search")!;
    await act(() => {
      input.value = keyword;
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await new Promise((r) => setTimeout(r, 250));
    await flush(4);
  }

  it.each([
    ["every version matched", ["s_v3", "s_v1", "s_v2"], ["s_v1", "s_v2", "s_v3"]],
    ["only later versions matched", ["s_v3", "s_v2"], ["s_v2", "s_v3"]],
  ])("a search shows one row for the conversation when %s, each matched version to open", async (_name, hits, shown) => {
    const bridge = withVersions();
    bridge.methods["session/search"] = () => ({
      sessions: [...hits.map((id) => ({ ...listed.find((s) => s.id === id)!, snippet: `…${id}…` })), { ...listed[3]!, snippet: "…别的…" }],
    });
    const { app, root } = await mountApp(bridge);
    await flush(4);
    await search(root, "旅行");
    expect(rowTitles(root)).toEqual(["旅行计划", "别的"]);
    const versions = Array.from(root.querySelectorAll(".version-hits button"));
    expect(versions.map((b) => b.textContent)).toEqual(shown.map((id) => T.versionOf(["s_v1", "s_v2", "s_v3"].indexOf(id) + 1, 3)));
    // The conversation's row opens a version that matched, the newest when none was opened here.
    await act(async () => void root.querySelector<HTMLButtonElement>(".tree > li > .session .session-open")!.click());
    await flush();
    expect(app.currentId.value).toBe(shown[shown.length - 1]);
    await act(async () => void (versions[0] as HTMLButtonElement).click());
    await flush();
    expect(app.currentId.value).toBe(shown[0]);
    render(null, root);
  });

  it("the usage table counts a conversation's versions as one row and lists them on demand", async () => {
    const bridge = withVersions();
    bridge.methods["usage/summary"] = () => ({
      firstAt: 1, totals: { input: 60, output: 30, total: 90, modelCalls: 9, modelFailed: 0, toolCalls: 0, toolFailed: 0, sessions: 4 },
      models: [{ model: "m", input: 60, output: 30, calls: 9, failed: 0 }], tools: [], skills: [],
      sessions: [
        { sessionId: "s_o", title: "别的", total: 40, calls: 4 },
        { sessionId: "s_v2", title: "旅行计划", total: 20, calls: 2 },
        { sessionId: "s_v1", title: "旅行计划", total: 15, calls: 2 },
        { sessionId: "s_v3", title: "旅行计划", total: 15, calls: 1 },
      ],
    });
    const { app, root } = await mountApp(bridge);
    await flush(4);
    await act(() => void (app.view.value = "usage"));
    await flush(4);
    const rows = () => Array.from(root.querySelectorAll(".table tbody tr")).map((tr) => Array.from(tr.querySelectorAll("td")).map((td) => td.textContent));
    // The conversation's 50 tokens put it above the 40 of the other session.
    expect(rows()).toEqual([[`旅行计划${T.versionCount(3)}`, "50", "5"], ["别的", "40", "4"]]);
    const toggle = root.querySelector<HTMLButtonElement>(".usage-conversation button")!;
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    await act(async () => void toggle.click());
    expect(rows().slice(1, 4)).toEqual([[T.versionOf(1, 3), "15", "2"], [T.versionOf(2, 3), "20", "2"], [T.versionOf(3, 3), "15", "1"]]);
    await act(async () => void root.querySelectorAll<HTMLButtonElement>(".usage-version button")[1]!.click());
    await flush();
    expect(app.view.value).toBe("chat");
    expect(app.currentId.value).toBe("s_v2");
    render(null, root);
  });
});
