// The banner for work a session left unfinished, against a stand-in for the server's queue
// view and "session/recover" written from how they are specified: pending entries in state
// "uncertain" are submissions (named by their request id) or, when there is none, one
// execution notice (an empty request id, named by its turn id); dismissing without a request
// id reviews execution notices only, and a submission is dismissed by its request id;
// resuming starts a queued message, or one whose turn was cut off, as a new turn.
import { render } from "preact";
import { act } from "preact/test-utils";
import { T } from "../src/texts";
import { button, flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const SID = "s_1";
const INTERRUPTED_EXECUTION = "上次执行意外中断，请核对当前结果。";

interface Row { requestId: string; turnId: string; state: string; createdAt: number; payload: { mode: string; text: string } }

function serveQueue(bridge: FakeBridge) {
  const rows: Row[] = [];
  const executions: { turnId: string; startedAt: number; state: string }[] = [];
  const pending = () => {
    const waiting = rows.filter((r) => r.state === "uncertain" || r.state === "queued");
    if (waiting.length) return waiting;
    const e = executions.find((x) => x.state === "uncertain");
    return e ? [{ requestId: "", turnId: e.turnId, state: "uncertain", createdAt: e.startedAt, payload: { text: INTERRUPTED_EXECUTION } }] : [];
  };
  bridge.methods["session/work"] = (p) => ({ sessionId: p.sessionId, goal: null, forkSourceId: "", forkItemId: "", pending: pending(), queuedRequestIds: [] });
  bridge.methods["session/recover"] = (p) => {
    if (p.action === "dismiss" && !p.requestId) {
      const hit = executions.filter((e) => e.state === "uncertain" && (!p.turnId || e.turnId === p.turnId));
      if (!hit.length) throw new Error("这次执行已无需恢复处理");
      for (const e of hit) e.state = "reviewed";
      return { dismissed: true };
    }
    if (!p.requestId) throw new Error("需要待处理消息的请求 ID");
    const row = rows.find((r) => r.requestId === p.requestId && (r.state === "queued" || r.state === "uncertain"));
    if (p.action === "resume") {
      if (!row) throw new Error("消息已离开队列");
      row.state = "running";
      row.turnId = `t_resumed_${row.requestId}`;
      return { turnId: row.turnId };
    }
    if (!row) throw new Error("消息正在运行、已经处理或不存在");
    row.state = "dismissed";
    return { dismissed: true };
  };
  return { rows, executions };
}

async function mount(bridge: FakeBridge) {
  bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: "会话一", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
  bridge.methods["turn/start"] = (p) => ({ turnId: `t_new_${bridge.rpcCalls("turn/start").length}`, ...(p.mode === "queue" ? { queued: true } : {}) });
  const mounted = await mountApp(bridge, SID);
  await flush();
  return mounted;
}

const banner = (root: Element) => root.querySelector<HTMLElement>(".banner.recovery");

describe("unfinished work", () => {
  it.each([
    { name: "a submission whose turn was cut off", kind: "submission" },
    { name: "an execution the server noted as cut off", kind: "execution" },
  ])("dismisses $name and the banner goes", async ({ kind }) => {
    const bridge = new FakeBridge();
    const q = serveQueue(bridge);
    if (kind === "submission") q.rows.push({ requestId: "r1", turnId: "t1", state: "uncertain", createdAt: 1, payload: { mode: "", text: "整理报告" } });
    else q.executions.push({ turnId: "t1", startedAt: 1, state: "uncertain" });
    const { root } = await mount(bridge);
    expect(banner(root)!.textContent).toContain(T.recoveryTitle);
    await act(async () => button(root, T.discard).click());
    await flush();
    expect(banner(root)).toBeNull();
    expect(bridge.rpcCalls("session/recover")[0]!.params).toEqual(
      kind === "submission" ? { sessionId: SID, action: "dismiss", requestId: "r1" } : { sessionId: SID, action: "dismiss", turnId: "t1" });
    render(null, root);
  });

  // The message is in the conversation already: sending its text again would put it there twice.
  it("resumes an interrupted message as a new turn of the same message, sending nothing again", async () => {
    const bridge = new FakeBridge();
    const q = serveQueue(bridge);
    q.rows.push({ requestId: "r1", turnId: "t1", state: "uncertain", createdAt: 1, payload: { mode: "", text: "整理报告" } });
    const { app, root } = await mount(bridge);
    await act(async () => button(root, T.recover).click());
    await flush();
    expect(bridge.rpcCalls("session/recover").map((c) => c.params)).toEqual([{ sessionId: SID, action: "resume", requestId: "r1" }]);
    expect(bridge.rpcCalls("turn/start")).toEqual([]);
    expect(app.running.value[SID]).toBe("t_resumed_r1");
    expect(banner(root)).toBeNull();
    render(null, root);
  });

  it("keeps the banner and tells why when the message cannot be resumed", async () => {
    const bridge = new FakeBridge();
    serveQueue(bridge).rows.push({ requestId: "r1", turnId: "t1", state: "uncertain", createdAt: 1, payload: { mode: "", text: "整理报告" } });
    bridge.methods["session/recover"] = () => {
      throw new Error("这条消息之后对话已继续，无法恢复");
    };
    const { root } = await mount(bridge);
    await act(async () => button(root, T.recover).click());
    await flush();
    expect(banner(root)).not.toBeNull();
    expect(Array.from(root.querySelectorAll(".toast")).map((t) => t.textContent).join("|")).toContain("这条消息之后对话已继续，无法恢复");
    expect(bridge.rpcCalls("turn/start")).toEqual([]);
    render(null, root);
  });

  it("tells a turn that failed as a failure with its cause, also after a reload", async () => {
    const bridge = new FakeBridge();
    bridge.methods["provider/list"] = () => ({ providers: [{ id: 3, name: "本地", type: "openai-compatible", baseUrl: "https://llm.example/v1", enabled: true, models: ["m"] }] });
    const q = serveQueue(bridge);
    const first = await mount(bridge);
    q.rows.push({ requestId: "r1", turnId: "t9", state: "uncertain", createdAt: 1, payload: { mode: "", text: "你好" } });
    await act(() => bridge.notify("turn/completed", { sessionId: SID, turnId: "t9", error: "模型服务返回 HTTP 401" }));
    await act(() => first.app.refreshWork(SID));
    const shown = banner(first.root)!;
    expect(shown.textContent).toContain(T.recoveryFailed);
    expect(shown.textContent).not.toContain(T.recoveryTitle);
    // Told once: the conversation ends with the failure, its cause and the way on; the banner
    // above it only offers what to do with the message.
    expect(shown.textContent).not.toContain("模型服务返回 HTTP 401");
    expect(shown.querySelector(".link")).toBeNull();
    expect(first.root.querySelector(".notice.error")!.textContent).toContain(T.chatKeyRefused(401, T.serviceAt("本地", "https://llm.example/v1")));
    // The settings open on the service the failure concerns.
    await act(async () => first.root.querySelector<HTMLButtonElement>(".notice.error .link")!.click());
    await flush();
    expect(first.app.view.value).toBe("providers");
    expect(first.root.querySelector(".settings-list .entry.active")!.textContent).toContain("本地");
    render(null, first.root);
    // A new start of the page still knows how that turn ended; the conversation drawn from its
    // history has no notice of it, so the banner tells the cause and the way on.
    const again = await mount(bridge);
    expect(banner(again.root)!.textContent).toContain(T.recoveryFailed);
    expect(banner(again.root)!.textContent).toContain("模型服务返回 HTTP 401");
    expect(banner(again.root)!.querySelector(".link")).not.toBeNull();
    await act(async () => button(again.root, T.recoverySendAgain).click());
    await flush();
    expect(q.rows[0]!.state).toBe("running");
    expect(bridge.rpcCalls("session/recover").at(-1)!.params).toEqual({ sessionId: SID, action: "resume", requestId: "r1" });
    expect(bridge.rpcCalls("turn/start")).toEqual([]);
    render(null, again.root);
  });

  it("settles the marks when the user sends a new message instead", async () => {
    const bridge = new FakeBridge();
    const q = serveQueue(bridge);
    q.executions.push({ turnId: "t1", startedAt: 1, state: "uncertain" });
    const { root } = await mount(bridge);
    expect(banner(root)).not.toBeNull();
    const ta = root.querySelector<HTMLTextAreaElement>("#composer-text")!;
    await act(() => {
      ta.value = "继续";
      ta.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => void ta.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true })));
    await flush();
    expect(q.executions[0]!.state).toBe("reviewed");
    expect(bridge.rpcCalls("turn/start").map((c) => c.params.text)).toEqual(["继续"]);
    expect(banner(root)).toBeNull();
    render(null, root);
  });
});

describe("messages queued behind a turn", () => {
  it("runs what was queued behind a turn the user stopped, once it has ended", async () => {
    const bridge = new FakeBridge();
    const q = serveQueue(bridge);
    const { app, root } = await mount(bridge);
    bridge.methods["turn/interrupt"] = () => ({ interrupted: true });
    await act(() => bridge.notify("turn/started", { sessionId: SID, turnId: "t1" }));
    q.rows.push({ requestId: "r1", turnId: "t1", state: "running", createdAt: 1, payload: { mode: "", text: "一" } });
    q.rows.push({ requestId: "q1", turnId: "t2", state: "queued", createdAt: 2, payload: { mode: "queue", text: "二" } });
    await act(() => app.refreshWork(SID));
    await act(async () => void (await app.stop()));
    // The stop leaves the queued message alone until the turn has ended.
    expect(bridge.rpcCalls("session/recover")).toEqual([]);
    q.rows[0]!.state = "uncertain";
    await act(() => bridge.notify("turn/completed", { sessionId: SID, turnId: "t1", error: "已中断" }));
    // About to start, it is not offered to be sent by hand meanwhile.
    expect(root.querySelector(".queue .queued")).not.toBeNull();
    expect(root.querySelector(".queue .queued-held")).toBeNull();
    await flush();
    expect(bridge.rpcCalls("session/recover").map((c) => c.params)).toEqual([
      { sessionId: SID, action: "dismiss", requestId: "r1" },
      { sessionId: SID, action: "resume", requestId: "q1" },
    ]);
    expect(app.running.value[SID]).toBe("t_resumed_q1");
    expect(banner(root)).toBeNull();
    render(null, root);
  });

  it("says why a queued message that no turn will start waits, and sends it when asked", async () => {
    const bridge = new FakeBridge();
    const q = serveQueue(bridge);
    q.rows.push({ requestId: "q1", turnId: "t2", state: "queued", createdAt: 2, payload: { mode: "queue", text: "二" } });
    const { app, root } = await mount(bridge);
    const row = () => root.querySelector<HTMLElement>(".queue .queued");
    expect(row()!.querySelector(".queued-held")!.textContent).toBe(T.queuedHeld);
    // The first try is refused: the server's reason stays on the message.
    const recover = bridge.methods["session/recover"]!;
    bridge.methods["session/recover"] = () => {
      throw new Error("该会话有待核对的运行记录，请先恢复会话");
    };
    await act(async () => button(row()!, T.sendNow).click());
    await flush();
    expect(row()!.querySelector(".queued-held")!.textContent).toContain("该会话有待核对的运行记录，请先恢复会话");
    bridge.methods["session/recover"] = recover;
    await act(async () => button(row()!, T.sendNow).click());
    await flush();
    expect(app.running.value[SID]).toBe("t_resumed_q1");
    expect(row()).toBeNull();
    render(null, root);
  });

  it("starts a waiting message once however fast it is asked twice", async () => {
    const bridge = new FakeBridge();
    const q = serveQueue(bridge);
    q.rows.push({ requestId: "q1", turnId: "t2", state: "queued", createdAt: 2, payload: { mode: "queue", text: "二" } });
    const { root } = await mount(bridge);
    const send = button(root.querySelector(".queue .queued")!, T.sendNow);
    await act(async () => {
      send.click();
      send.click();
    });
    await flush();
    expect(bridge.rpcCalls("session/recover").filter((c) => c.params.action === "resume")).toHaveLength(1);
    expect(Array.from(root.querySelectorAll(".toast")).map((t) => t.textContent)).toEqual([]);
    render(null, root);
  });

  it("offers no sending now while a turn that will start the message runs", async () => {
    const bridge = new FakeBridge();
    const q = serveQueue(bridge);
    const { app, root } = await mount(bridge);
    await act(() => bridge.notify("turn/started", { sessionId: SID, turnId: "t1" }));
    q.rows.push({ requestId: "q1", turnId: "t2", state: "queued", createdAt: 2, payload: { mode: "queue", text: "二" } });
    await act(() => app.refreshWork(SID));
    expect(root.querySelector(".queue .queued")).not.toBeNull();
    expect(root.querySelector(".queue .queued-held")).toBeNull();
    expect(Array.from(root.querySelectorAll(".queue button")).map((b) => b.textContent)).toEqual([T.edit, T.dismiss]);
    render(null, root);
  });
});
