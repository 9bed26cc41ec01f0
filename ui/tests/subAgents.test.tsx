import { act } from "preact/test-utils";
import type { SessionSummary } from "../src/bridge/protocol";
import { T } from "../src/texts";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const now = Date.now();
const row = (id: string, title: string, extra: Partial<SessionSummary> = {}): SessionSummary => ({
  id, title, workdir: "/w", model: "m", createdAt: now, updatedAt: now, turnCount: 1, ...extra,
});

async function mount(list: SessionSummary[]) {
  const bridge = new FakeBridge();
  let sessions = list;
  bridge.methods["session/list"] = () => ({ sessions });
  bridge.methods["session/history"] = (p) => ({
    items: [{ id: `a_${p.sessionId}`, kind: "agentMessage", text: `transcript of ${p.sessionId}`, at: 5 }],
  });
  const { app, root } = await mountApp(bridge);
  await flush();
  return { bridge, app, root, setList: (next: SessionSummary[]) => (sessions = next) };
}

// The row of a session, found by its title.
const rowOf = (root: Element, title: string) =>
  Array.from(root.querySelectorAll("li")).find((li) => li.querySelector(":scope > .session .session-title")?.textContent === title);

const stateOf = (root: Element, title: string) => rowOf(root, title)?.querySelector(":scope > .session .agent-state") ?? null;

describe("sub-agents in the session list", () => {
  it.each([
    ["running", T.agentStatus.running],
    ["completed", T.agentStatus.completed],
    ["errored", T.agentStatus.errored],
    ["interrupted", T.agentStatus.interrupted],
  ] as const)("shows a %s child under its parent with that state", async (status, label) => {
    const { root } = await mount([
      row("s_parent", "主任务"),
      row("s_child", "↳ scout", { parentId: "s_parent", agentPath: "/root/scout", agentStatus: status }),
    ]);
    const parent = rowOf(root, "主任务")!;
    const child = parent.querySelector(":scope > ul > li")!;
    expect(child.querySelector(".session-title")!.textContent).toBe("↳ scout");
    const state = stateOf(root, "↳ scout")!;
    expect(state.textContent).toBe(label);
    expect(state.getAttribute("data-status")).toBe(status);
    expect(state.getAttribute("aria-label")).toBe(`${T.agentState}：${label}`);
    expect(state.getAttribute("title")).toContain("/root/scout");
    // The parent is no sub-agent: it shows no state of its own.
    expect(stateOf(root, "主任务")).toBeNull();
  });

  it("brings a just-spawned child into the list and follows its state live", async () => {
    const { app, bridge, root, setList } = await mount([row("s_parent", "主任务")]);
    expect(root.querySelectorAll(".agent-state")).toHaveLength(0);
    // The server lists the child once it exists; its announcement is what the page hears.
    setList([row("s_parent", "主任务"), row("s_kid", "↳ kid", { parentId: "s_parent", agentPath: "/root/kid", agentStatus: "running" })]);
    const lists = bridge.rpcCalls("session/list").length;
    await act(() => bridge.notify("session/agentUpdated", { sessionId: "s_kid", parentId: "s_parent", agentPath: "/root/kid", agentStatus: "running" }));
    await flush();
    expect(bridge.rpcCalls("session/list").length).toBe(lists + 1);
    expect(rowOf(root, "主任务")!.querySelector(":scope > ul .session-title")!.textContent).toBe("↳ kid");
    expect(stateOf(root, "↳ kid")!.getAttribute("data-status")).toBe("running");

    // A later change needs no new listing, and a stale listing does not undo it.
    await act(() => bridge.notify("session/agentUpdated", { sessionId: "s_kid", parentId: "s_parent", agentPath: "/root/kid", agentStatus: "completed" }));
    await flush();
    expect(bridge.rpcCalls("session/list").length).toBe(lists + 1);
    expect(stateOf(root, "↳ kid")!.textContent).toBe(T.agentStatus.completed);
    await act(() => bridge.notify("turn/completed", { sessionId: "s_kid", turnId: "t_1" }));
    await flush();
    expect(stateOf(root, "↳ kid")!.getAttribute("data-status")).toBe("completed");
    // Once its tree is archived the child shows no state any more.
    expect(app.agentOf(row("s_kid", "↳ kid", { parentId: "s_parent", archivedAt: now }))).toBeUndefined();
  });

  it("opens a child's own transcript", async () => {
    const { app, bridge, root } = await mount([
      row("s_parent", "主任务"),
      row("s_child", "↳ scout", { parentId: "s_parent", agentPath: "/root/scout", agentStatus: "completed" }),
    ]);
    const open = rowOf(root, "↳ scout")!.querySelector<HTMLButtonElement>(":scope > .session .session-open")!;
    await act(async () => void open.click());
    await flush();
    expect(app.currentId.value).toBe("s_child");
    expect(bridge.rpcCalls("session/history").at(-1)!.params.sessionId).toBe("s_child");
    expect(root.textContent).toContain("transcript of s_child");
    expect(open.getAttribute("aria-current")).toBe("page");
  });
});
