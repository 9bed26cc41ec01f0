import { render } from "preact";
import { act } from "preact/test-utils";
import { AgentClient } from "../src/bridge/client";
import { AppState } from "../src/state/app";
import { App } from "../src/views/App";
import { COMPUTER_ACT_TITLE, COMPUTER_READ_TITLE } from "../src/views/Cards";
import { computerState, COMPUTER_STATUS_EVENT } from "../src/views/ComputerUse";
import { T } from "../src/texts";
import { FakeBridge, manualFrames } from "./fakeBridge";

const SID = "s_1";
const UUID = "edb50659-0dad-5bb1-87b7-bb2994f6133b";

async function flush() {
  for (let i = 0; i < 3; i++) await act(async () => void (await new Promise((r) => setTimeout(r, 0))));
}

function computerPlugin(enabled: boolean, missingConfig: string[] = []) {
  return { uuid: UUID, pluginId: "tovira.computer-use", source: "builtin", name: "Computer Use", enabled, missingConfig };
}

async function mount(bridge: FakeBridge, view?: "preferences") {
  bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: "电脑", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
  const app = new AppState(new AgentClient(bridge), manualFrames().scheduler);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(<App app={app} />, root);
    await app.init();
  });
  if (view) await act(() => void (app.view.value = view));
  else await act(() => app.openSession(SID));
  await flush();
  return { app, root };
}

describe("the Computer Use plugin in the settings", () => {
  afterEach(() => void (document.body.innerHTML = ""));

  it.each([
    [null, { mode: "ready" }, "unavailable"],
    [computerPlugin(false), { mode: "ready" }, "off"],
    [computerPlugin(true, ["x"]), { mode: "ready" }, "needsSetup"],
    [computerPlugin(true), { mode: "ready" }, "ready"],
    [computerPlugin(true), { mode: "paused" }, "paused"],
    [computerPlugin(true), { mode: "stopped" }, "stopped"],
    [computerPlugin(true), null, "unavailable"],
  ] as const)("plugin %j with status %j is %s", (plugin, status, state) => {
    expect(computerState(plugin as never, status)).toBe(state);
  });

  it("switches the plugin, shows its state, and pauses and resumes through the host", async () => {
    const bridge = new FakeBridge();
    let enabled = false;
    let mode = "ready";
    bridge.methods["plugin/list"] = () => ({ plugins: [computerPlugin(enabled)] });
    bridge.methods["plugin/toggle"] = (p) => ((enabled = p.enabled), {});
    bridge.commands.desktop_computer_control = (a) => {
      if (a.action === "pause") mode = "paused";
      if (a.action === "resume") mode = "ready";
      return { mode, active: null, watching: 0 };
    };
    const { root } = await mount(bridge, "preferences");
    const section = root.querySelector("section.computer-use")!;
    expect(section.querySelector(".computer-state")!.textContent).toBe(T.computerOff);
    await act(() => (section.querySelector("input[type=checkbox]") as HTMLInputElement).click());
    await flush();
    expect(bridge.rpcCalls("plugin/toggle").at(0)?.params).toEqual({ uuid: UUID, enabled: true });
    expect(section.querySelector(".computer-state")!.textContent).toBe(T.computerReady);
    await act(() => (section.querySelector(".computer-pause") as HTMLButtonElement).click());
    await flush();
    expect(section.querySelector(".computer-state")!.textContent).toBe(T.computerPaused);
    // The overlay's or the shortcut's stop reaches the page as the status event.
    await act(() => bridge.event(COMPUTER_STATUS_EVENT, { mode: "stopped", active: null, watching: 0 }));
    expect(section.querySelector(".computer-state")!.textContent).toBe(T.computerStopped);
    expect(section.querySelector(".computer-stop")).toBeNull();
    await act(() => (section.querySelector(".computer-resume") as HTMLButtonElement).click());
    await flush();
    expect(section.querySelector(".computer-state")!.textContent).toBe(T.computerReady);
    const words = bridge.calls.filter((c) => c.command === "desktop_computer_control").map((c) => c.args.action);
    expect(words).toEqual(["status", "status", "pause", "resume"]);
  });
});

describe("the approval card of a computer action", () => {
  afterEach(() => void (document.body.innerHTML = ""));

  it.each([
    [COMPUTER_ACT_TITLE, "点击 Mousepad 窗口中的 (120, 40)", true],
    [COMPUTER_READ_TITLE, "读取 xterm 窗口", false],
  ])("%s shows the action text", async (title, detail, note) => {
    const bridge = new FakeBridge();
    const { root } = await mount(bridge);
    await act(() => bridge.emit({ jsonrpc: "2.0", id: "a1", method: "approval/request", params: { kind: "tool", title, detail, sessionId: SID, turnId: "t_1" } }));
    await flush();
    const card = root.querySelector("section.card.approval")!;
    expect(card.querySelector("header")!.textContent).toContain(title);
    expect(card.querySelector(".approval-computer")!.textContent).toBe(detail);
    expect(card.textContent!.includes(T.approvalComputerNote)).toBe(note);
  });
});
