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
