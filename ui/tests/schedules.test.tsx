import { render } from "preact";
import { act } from "preact/test-utils";
import { AgentClient } from "../src/bridge/client";
import type { ScheduleTask } from "../src/bridge/protocol";
import { AppState } from "../src/state/app";
import { App } from "../src/views/App";
import { T } from "../src/texts";
import { FakeBridge, manualFrames } from "./fakeBridge";

const task: ScheduleTask = {
  id: "t_0123456789abcdef0123456789abcdef", name: "每日站会摘要", prompt: "汇总昨天的提交", enabled: true, workspace: "/tmp/w",
  nextRunAt: "2026-12-28T01:00:00Z", lastStatus: { succeeded: null },
};

async function mount(bridge: FakeBridge) {
  const app = new AppState(new AgentClient(bridge), manualFrames().scheduler);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(<App app={app} />, root);
    await app.init();
  });
  await act(() => void (app.view.value = "schedules"));
  await flush();
  return { app, root };
}

async function flush() {
  for (let i = 0; i < 3; i++) await act(async () => void (await new Promise((r) => setTimeout(r, 0))));
}

const runButton = (root: Element) => root.querySelector<HTMLButtonElement>(`button[aria-label="${T.runScheduleNow} ${task.name}"]`)!;

describe("scheduled tasks", () => {
  it("runs a listed task now and opens the session it started", async () => {
    const bridge = new FakeBridge();
    bridge.methods["schedule/list"] = () => [task];
    bridge.commands["desktop_run_schedule"] = () => "s_run";
    const { root, app } = await mount(bridge);
    expect(root.querySelector(".schedule")!.textContent).toContain("汇总昨天的提交");
    expect(root.querySelector(".schedule")!.textContent).toContain(T.scheduleStatus["succeeded"]!);
    await act(async () => runButton(root).click());
    await flush();
    expect(bridge.calls.find((c) => c.command === "desktop_run_schedule")!.args).toEqual({ id: task.id });
    expect(app.toasts.value.map((t) => t.text)).toContain(T.scheduleStarted);
    const open = Array.from(root.querySelectorAll("button")).find((b) => b.textContent === T.openSession)!;
    bridge.methods["session/history"] = () => ({ items: [] });
    await act(async () => open.click());
    await flush();
    expect(app.currentId.value).toBe("s_run");
    expect(app.view.value).toBe("chat");
    render(null, root);
  });

  it.each(["没有这个任务", "任务已经在执行", "原会话已有跟进任务在执行"])("shows the run's refusal %s", async (msg) => {
    const bridge = new FakeBridge();
    bridge.methods["schedule/list"] = () => [task];
    bridge.commands["desktop_run_schedule"] = () => Promise.reject(new Error(msg));
    const { root } = await mount(bridge);
    await act(async () => runButton(root).click());
    await flush();
    expect(root.querySelector(".schedule [role=alert]")!.textContent).toBe(msg);
    expect(runButton(root).disabled).toBe(false);
    render(null, root);
  });

  it("follows the store's changes and shows a failed listing", async () => {
    const bridge = new FakeBridge();
    bridge.methods["schedule/list"] = () => {
      throw new Error("定时任务不可用");
    };
    const { root } = await mount(bridge);
    expect(root.querySelector("[role=alert]")!.textContent).toBe("定时任务不可用");
    await act(() => bridge.notify("schedule/changed", { tasks: [task] }));
    expect(root.querySelector(".schedule strong")!.textContent).toBe(task.name);
    render(null, root);
  });
});
