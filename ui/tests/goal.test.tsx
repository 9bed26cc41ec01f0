import { act } from "preact/test-utils";
import { T } from "../src/texts";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const SID = "s_1";

function goal(over: Record<string, unknown> = {}) {
  return {
    objective: "写报告",
    acceptance: "报告存在",
    status: "active",
    steps: [
      { text: "起草", status: "completed" },
      { text: "校对", status: "in_progress" },
    ],
    evidence: "草稿已完成",
    tokenBudget: 2000,
    timeBudgetMs: 0,
    usageIncomplete: false,
    tokensUsed: 500,
    elapsedMs: 0,
    revision: 2,
    ...over,
  };
}

async function mount(bridge = new FakeBridge()) {
  bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: "会话一", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
  const { app, root } = await mountApp(bridge);
  await act(() => app.openSession(SID));
  await flush();
  return { bridge, app, root };
}

function button(root: Element, text: string) {
  const b = Array.from(root.querySelectorAll("button")).find((x) => x.textContent?.trim().startsWith(text));
  if (!b) throw new Error(`no button ${text}`);
  return b as HTMLButtonElement;
}

describe("goal", () => {
  it("sets a goal with budgets when the session has none", async () => {
    const bridge = new FakeBridge();
    bridge.methods["goal/set"] = (p) => goal({ ...p.goal, status: "active", revision: 1, tokensUsed: 0, steps: [], evidence: "" });
    const { root } = await mount(bridge);
    await act(() => button(root, T.goal).click());
    const inputs = root.querySelectorAll<HTMLInputElement>(".goal-form input, .goal-form textarea");
    const fill = async (el: HTMLInputElement, v: string) =>
      act(() => {
        el.value = v;
        el.dispatchEvent(new Event("input", { bubbles: true }));
      });
    await fill(inputs[0]!, "写报告");
    await fill(inputs[1]!, "报告存在");
    await fill(inputs[2]!, "2000");
    await fill(inputs[3]!, "1.5");
    const form = root.querySelector<HTMLFormElement>(".goal-form")!;
    await act(async () => void form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await flush();
    expect(bridge.rpcCalls("goal/set")[0]!.params).toEqual({
      sessionId: SID,
      goal: { objective: "写报告", acceptance: "报告存在", tokenBudget: 2000, timeBudgetMs: 90000 },
    });
    expect(root.querySelector(".goal-status")?.textContent).toBe(T.goalStatusActive);
  });

  it("shows progress, follows the server's updates, and pauses and resumes", async () => {
    const bridge = new FakeBridge();
    bridge.methods["session/work"] = (p) => ({ sessionId: p.sessionId, pending: [], queuedRequestIds: [], goal: goal() });
    bridge.methods["goal/update"] = (p) => goal({ status: p.update.status, revision: 3 });
    const { root } = await mount(bridge);
    await act(() => button(root, T.goal).click());
    expect(root.querySelector(".goal-objective")?.textContent).toBe("写报告");
    expect(root.textContent).toContain(`${T.goalSteps}：1/2`);
    expect(root.textContent).toContain(`${T.goalTokens}：500 / 2000`);
    await act(() => button(root, T.goalPause).click());
    await flush();
    expect(bridge.rpcCalls("goal/update")[0]!.params).toEqual({ sessionId: SID, update: { status: "paused" } });
    expect(root.querySelector(".goal-status")?.textContent).toBe(T.goalStatusPaused);

    // A spent budget announced by the running turn, with the reason an interrupted turn left.
    await act(() =>
      bridge.emit({
        jsonrpc: "2.0",
        method: "session/workUpdated",
        params: { sessionId: SID, goal: goal({ status: "paused", pauseReason: "已中断", revision: 4 }) },
      }),
    );
    expect(root.textContent).toContain(`${T.goalPauseReason}：已中断`);
    expect(root.textContent).toContain(`${T.goalEvidence}：草稿已完成`);
    await act(() => button(root, T.goalResume).click());
    await flush();
    expect(bridge.rpcCalls("goal/update")[1]!.params).toEqual({ sessionId: SID, update: { status: "active" } });
  });
});
