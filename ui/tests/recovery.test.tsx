// The banner for work a session left unfinished, against a stand-in for the server's queue
// view and "session/recover" written from how they are specified: pending entries in state
// "uncertain" are submissions (named by their request id) or, when there is none, one
// execution notice (an empty request id, named by its turn id); dismissing without a request
// id reviews execution notices only, and a submission is dismissed by its request id.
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

  it("resumes an interrupted message by sending it again once its mark is dismissed", async () => {
    const bridge = new FakeBridge();
    const q = serveQueue(bridge);
    q.rows.push({ requestId: "r1", turnId: "t1", state: "uncertain", createdAt: 1, payload: { mode: "", text: "整理报告" } });
    const { root } = await mount(bridge);
    await act(async () => button(root, T.recover).click());
    await flush();
    expect(q.rows[0]!.state).toBe("dismissed");
    expect(bridge.rpcCalls("turn/start").map((c) => c.params.text)).toEqual(["整理报告"]);
    expect(banner(root)).toBeNull();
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
    expect(shown.textContent).toContain("模型服务返回 HTTP 401");
    // Its cause is told with the failure at the end of the conversation, with the same way on.
    expect(first.root.querySelector(".notice.error")!.textContent).toContain(T.chatKeyRefused(401, T.serviceAt("本地", "https://llm.example/v1")));
    // The settings open on the service the failure concerns.
    await act(async () => first.root.querySelector<HTMLButtonElement>(".banner.recovery .link")!.click());
    await flush();
    expect(first.app.view.value).toBe("providers");
    expect(first.root.querySelector(".settings-list .entry.active")!.textContent).toContain("本地");
    render(null, first.root);
    // A new start of the page still knows how that turn ended.
    const again = await mount(bridge);
    expect(banner(again.root)!.textContent).toContain(T.recoveryFailed);
    await act(async () => button(again.root, T.recoverySendAgain).click());
    await flush();
    expect(q.rows[0]!.state).toBe("dismissed");
    expect(bridge.rpcCalls("turn/start").map((c) => c.params.text)).toEqual(["你好"]);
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
