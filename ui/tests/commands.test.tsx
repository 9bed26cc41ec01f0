import { act } from "preact/test-utils";
import { COMMAND_EVENT } from "../src/state/commands";
import { T } from "../src/texts";
import { button, flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const session = { id: "s_1", title: "工作", workdir: "/tmp/w", createdAt: 1, updatedAt: 2, turnCount: 0 };

async function mount(bridge: FakeBridge) {
  bridge.methods["session/list"] = () => ({ sessions: [session] });
  const { app, root } = await mountApp(bridge);
  await act(async () => {
    await app.openSession("s_1");
    app.panel.value = "commands";
  });
  await flush();
  return { app, root, panel: () => root.querySelector(".commands")! };
}

async function type(root: Element, command: string) {
  const input = root.querySelector<HTMLInputElement>("#command-text")!;
  await act(() => {
    input.value = command;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => button(root, T.runCommand).click());
  await flush();
}

describe("user commands", () => {
  it("runs a command, streams its output and shows its end", async () => {
    const bridge = new FakeBridge();
    bridge.commands["desktop_run_command"] = () => true;
    const { panel } = await mount(bridge);
    await type(panel(), "make test");
    const run = bridge.calls.find((c) => c.command === "desktop_run_command")!.args;
    expect(run).toMatchObject({ sessionId: "s_1", command: "make test" });
    expect(run["id"]).toMatch(/^[A-Za-z0-9-]{1,100}$/);
    const id = run["id"] as string;
    await act(() => {
      bridge.event(COMMAND_EVENT, { id, sessionId: "s_1", type: "output", text: "ok 1\n" });
      bridge.event(COMMAND_EVENT, JSON.stringify({ id, sessionId: "s_1", type: "output", text: "ok 2\n" }));
      // Another session's job with the same id is not this one.
      bridge.event(COMMAND_EVENT, { id, sessionId: "s_other", type: "output", text: "不是我的" });
    });
    expect(panel().querySelector(".job-out")!.textContent).toBe("ok 1\nok 2\n");
    expect(button(panel(), T.stopCommand)).toBeTruthy();
    await act(() => bridge.event(COMMAND_EVENT, { id, sessionId: "s_1", type: "exit", code: 2, stopped: false, error: null }));
    expect(panel().textContent).toContain(T.commandExit(2));
    expect(() => button(panel(), T.stopCommand)).toThrow();
  });

  it("stops a running command and shows it was stopped", async () => {
    const bridge = new FakeBridge();
    bridge.commands["desktop_run_command"] = () => true;
    bridge.commands["desktop_stop_command"] = () => true;
    const { panel } = await mount(bridge);
    await type(panel(), "sleep 100");
    const id = bridge.calls.find((c) => c.command === "desktop_run_command")!.args["id"];
    await act(async () => button(panel(), T.stopCommand).click());
    await flush();
    expect(bridge.calls.find((c) => c.command === "desktop_stop_command")!.args).toEqual({ id, sessionId: "s_1" });
    await act(() => bridge.event(COMMAND_EVENT, { id, sessionId: "s_1", type: "exit", code: null, stopped: true, error: null }));
    expect(panel().textContent).toContain(T.commandStopped);
  });

  it.each(["应用正在退出", "命令已在运行，或已达到并发上限", "找不到可用的会话"])("shows the refusal %s", async (msg) => {
    const bridge = new FakeBridge();
    bridge.commands["desktop_run_command"] = () => Promise.reject(new Error(msg));
    const { panel } = await mount(bridge);
    await type(panel(), "ls");
    expect(panel().querySelector(".job [role=alert]")!.textContent).toBe(msg);
    expect(() => button(panel(), T.stopCommand)).toThrow();
  });

  it("keeps a running job while the panel is closed", async () => {
    const bridge = new FakeBridge();
    bridge.commands["desktop_run_command"] = () => true;
    const { app, panel } = await mount(bridge);
    await type(panel(), "tail -f log");
    const id = bridge.calls.find((c) => c.command === "desktop_run_command")!.args["id"];
    await act(() => void (app.panel.value = "none"));
    await act(() => bridge.event(COMMAND_EVENT, { id, sessionId: "s_1", type: "output", text: "行" }));
    await act(() => void (app.panel.value = "commands"));
    expect(panel().querySelector(".job-out")!.textContent).toBe("行");
  });
});
