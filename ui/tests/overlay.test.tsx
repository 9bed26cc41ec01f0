import { render } from "preact";
import { act } from "preact/test-utils";
import { Overlay, OVERLAY_EVENT, OverlayState } from "../src/overlay/Overlay";
import { language } from "../src/texts";
import { FakeBridge } from "./fakeBridge";

async function flush() {
  for (let i = 0; i < 3; i++) await act(async () => void (await new Promise((r) => setTimeout(r, 0))));
}

async function mount(bridge: FakeBridge) {
  const state = new OverlayState(bridge);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(<Overlay state={state} />, root);
    await state.start();
  });
  return { state, root };
}

const view = (over: Record<string, unknown> = {}) => ({ phase: "controlling", app: "Mousepad", pid: 42, window: 77, english: false, ...over });

describe("the overlay page", () => {
  afterEach(() => {
    document.body.innerHTML = "";
    language.value = "zh";
  });

  it("shows the view it fetched on load and offers pause and stop while controlling", async () => {
    const bridge = new FakeBridge();
    bridge.commands.desktop_overlay_status = () => view();
    const { root } = await mount(bridge);
    expect(root.querySelector(".overlay-phase")!.textContent).toBe("正在操作");
    expect(root.querySelector(".overlay-app")!.textContent).toBe("Mousepad");
    const buttons = [...root.querySelectorAll("button")].map((b) => b.textContent);
    expect(buttons).toEqual(["暂停", "停止"]);
  });

  it.each([
    ["controlling", false, "正在操作", ["暂停", "停止"]],
    ["observing", false, "正在查看", ["暂停", "停止"]],
    ["paused", false, "已暂停", ["继续", "停止"]],
    ["observing", true, "Observing", ["Pause", "Stop"]],
    ["paused", true, "Paused", ["Resume", "Stop"]],
  ])("phase %s (english %s) reads %s with its buttons", async (phase, english, text, buttons) => {
    const bridge = new FakeBridge();
    bridge.commands.desktop_overlay_status = () => null;
    const { root } = await mount(bridge);
    expect(root.querySelector("button")).toBeNull();
    await act(() => bridge.event(OVERLAY_EVENT, view({ phase, english })));
    expect(root.querySelector(".overlay-phase")!.textContent).toBe(text);
    expect([...root.querySelectorAll("button")].map((b) => b.textContent)).toEqual(buttons);
  });

  it("sends only its own control command with the word of the button", async () => {
    const bridge = new FakeBridge();
    bridge.commands.desktop_overlay_status = () => view();
    bridge.commands.desktop_overlay_control = () => ({ mode: "stopped", active: null, watching: 0 });
    const { root } = await mount(bridge);
    await act(() => (root.querySelector(".overlay-stop") as HTMLButtonElement).click());
    await flush();
    await act(() => bridge.event(OVERLAY_EVENT, view({ phase: "paused" })));
    await act(() => (root.querySelector(".overlay-resume") as HTMLButtonElement).click());
    await flush();
    expect(bridge.calls.map((c) => c.command)).toEqual([
      "desktop_overlay_status", "desktop_overlay_control", "desktop_overlay_control",
    ]);
    expect(bridge.calls.slice(1).map((c) => c.args.action)).toEqual(["stop", "resume"]);
  });

  it("shows the host's refusal and clears when the overlay is hidden", async () => {
    const bridge = new FakeBridge();
    bridge.commands.desktop_overlay_status = () => view({ app: "" });
    bridge.commands.desktop_overlay_control = () => {
      throw new Error("此时无法执行桌面控制操作");
    };
    const { root } = await mount(bridge);
    expect(root.querySelector(".overlay-app")!.textContent).toBe("未知应用");
    await act(() => (root.querySelector(".overlay-pause") as HTMLButtonElement).click());
    await flush();
    expect(root.querySelector(".overlay-error")!.textContent).toBe("此时无法执行桌面控制操作");
    await act(() => bridge.event(OVERLAY_EVENT, null));
    expect(root.querySelector(".overlay-phase")).toBeNull();
    expect(root.querySelector("button")).toBeNull();
  });
});
