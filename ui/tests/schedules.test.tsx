import { render } from "preact";
import { act } from "preact/test-utils";
import type { ScheduleTask } from "../src/bridge/protocol";
import { T } from "../src/texts";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const task: ScheduleTask = {
  id: "t_0123456789abcdef0123456789abcdef", name: "每日站会摘要", prompt: "汇总昨天的提交", enabled: true, workspace: "/tmp/w",
  nextRunAt: "2026-12-28T01:00:00Z", lastStatus: { succeeded: null },
};

const SERVICE = { id: 7, name: "脚本模型", type: "openai-compatible", baseUrl: "https://llm.example/v1", enabled: true, models: ["m1", "m2"] };

/** The desktop preferences as the host keeps them: a patch is laid over what is stored. */
function servePreferences(bridge: FakeBridge, stored: Record<string, unknown>) {
  bridge.commands["desktop_preferences"] = (args) => {
    if (args["patch"]) Object.assign(stored, args["patch"]);
    return { sandboxCommands: true, language: "zh-CN", ...stored };
  };
  return stored;
}

async function mount(bridge: FakeBridge, { providers = [SERVICE], preferences }: { providers?: unknown[]; preferences?: Record<string, unknown> } = {}) {
  bridge.methods["provider/list"] = () => ({ providers });
  if (preferences || !bridge.commands["desktop_preferences"]!.toString().includes("patch")) servePreferences(bridge, preferences ?? { providerId: 7, model: "m1" });
  const { app, root } = await mountApp(bridge);
  await act(() => void (app.view.value = "schedules"));
  await flush();
  return { app, root };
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

  it("creates a weekly task with its days, and edits, toggles and deletes a listed one", async () => {
    const bridge = new FakeBridge();
    const listed = { ...task, rule: { kind: "interval", everyMinutes: 30.0 }, lastResult: "构建通过", stoppedReason: "构建变绿" };
    bridge.methods["schedule/list"] = () => [listed];
    bridge.methods["schedule/save"] = (p: any) => ({ ...listed, ...p });
    bridge.methods["schedule/toggle"] = () => true;
    bridge.methods["schedule/delete"] = () => true;
    const { root } = await mount(bridge);
    expect(root.querySelector(".schedule")!.textContent).toContain("构建通过");
    expect(root.querySelector(".schedule")!.textContent).toContain("构建变绿");
    const input = (name: string) => root.querySelector<HTMLInputElement>(`.schedule-editor [name="${name}"]`)!;
    const type = async (el: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement, value: string, event = "input") => {
      el.value = value;
      await act(async () => void el.dispatchEvent(new Event(event, { bubbles: true })));
    };
    await act(async () => root.querySelector<HTMLButtonElement>(".new-schedule")!.click());
    await type(input("name"), "周报");
    await type(root.querySelector<HTMLTextAreaElement>('.schedule-editor [name="prompt"]')!, "写周报");
    await type(root.querySelector<HTMLSelectElement>('.schedule-editor [name="kind"]')!, "weekly", "change");
    await type(input("time"), "09:30");
    await act(async () => input("day5").click());
    await act(async () => root.querySelector<HTMLButtonElement>('.schedule-editor button[type="submit"]')!.click());
    await flush();
    expect(bridge.rpcCalls("schedule/save")[0]!.params).toEqual({
      name: "周报", prompt: "写周报", rule: { kind: "weekly", time: "09:30", days: [1, 5] }, enabled: true, workspace: "",
    });
    expect(root.querySelector(".schedule-editor")).toBeNull();

    const named = (label: string) => root.querySelector<HTMLElement>(`[aria-label="${label} ${task.name}"]`)!;
    await act(async () => named(T.editSchedule).click());
    expect(input("every").value).toBe("30");
    await type(input("every"), "45");
    await act(async () => root.querySelector<HTMLButtonElement>('.schedule-editor button[type="submit"]')!.click());
    await flush();
    expect(bridge.rpcCalls("schedule/save")[1]!.params).toMatchObject({ id: task.id, rule: { kind: "interval", everyMinutes: 45 } });
    await act(async () => named(T.scheduleEnabled).click());
    await flush();
    expect(bridge.rpcCalls("schedule/toggle")[0]!.params).toEqual({ id: task.id, enabled: false });
    await act(async () => named(T.delete).click());
    await flush();
    expect(bridge.rpcCalls("schedule/delete")[0]!.params).toEqual({ id: task.id });
    render(null, root);
  });

  it("shows the store's refusal of a save", async () => {
    const bridge = new FakeBridge();
    bridge.methods["schedule/list"] = () => [];
    bridge.methods["schedule/save"] = () => {
      throw new Error("间隔必须是至少 5 分钟的有效时间");
    };
    const { root } = await mount(bridge);
    await act(async () => root.querySelector<HTMLButtonElement>(".new-schedule")!.click());
    await act(async () => root.querySelector<HTMLButtonElement>('.schedule-editor button[type="submit"]')!.click());
    await flush();
    expect(root.querySelector(".schedule-editor [role=alert]")!.textContent).toBe("间隔必须是至少 5 分钟的有效时间");
    render(null, root);
  });

  it.each([
    { name: "with no default model yet, the composer's model is offered and saved as the default", stored: {}, pick: null, expected: { providerId: 7, model: "m1" } },
    { name: "a model chosen in the form becomes the default every task runs with", stored: { providerId: 7, model: "m1" }, pick: "7|m2", expected: { providerId: 7, model: "m2" } },
  ])("$name", async ({ stored, pick, expected }) => {
    const bridge = new FakeBridge();
    const prefs = servePreferences(bridge, { ...stored });
    bridge.methods["schedule/list"] = () => [];
    bridge.methods["schedule/save"] = (p: any) => ({ ...task, ...p });
    const { root, app } = await mount(bridge);
    if (!("providerId" in stored)) expect(root.textContent).toContain(T.defaultModelUnset);
    await act(async () => root.querySelector<HTMLButtonElement>(".new-schedule")!.click());
    const select = root.querySelector<HTMLSelectElement>('.schedule-editor [name="model"]')!;
    expect(select.value).toBe("7|m1");
    if (pick) {
      select.value = pick;
      await act(async () => void select.dispatchEvent(new Event("change", { bubbles: true })));
    }
    const name = root.querySelector<HTMLInputElement>('.schedule-editor [name="name"]')!;
    name.value = "日报";
    await act(async () => void name.dispatchEvent(new Event("input", { bubbles: true })));
    await act(async () => root.querySelector<HTMLButtonElement>('.schedule-editor button[type="submit"]')!.click());
    await flush();
    expect(prefs).toMatchObject(expected);
    expect(app.defaultModel.value).toEqual(expected);
    // The preferences patch goes before the task is saved: the task's first run finds it.
    const order = bridge.calls.filter((c) => c.command === "desktop_preferences" && c.args["patch"] || c.args["method"] === "schedule/save").map((c) => c.command);
    expect(order).toEqual(["desktop_preferences", "desktop_rpc"]);
    expect(root.querySelector(".schedule-editor")).toBeNull();
    render(null, root);
  });

  it("refuses to save a task when no model exists to run it", async () => {
    const bridge = new FakeBridge();
    bridge.methods["schedule/list"] = () => [];
    const { root } = await mount(bridge, { providers: [], preferences: {} });
    await act(async () => root.querySelector<HTMLButtonElement>(".new-schedule")!.click());
    await act(async () => root.querySelector<HTMLButtonElement>('.schedule-editor button[type="submit"]')!.click());
    await flush();
    expect(root.querySelector(".schedule-editor [role=alert]")!.textContent).toBe(T.scheduleNeedsModel);
    expect(bridge.rpcCalls("schedule/save")).toEqual([]);
    render(null, root);
  });
});
