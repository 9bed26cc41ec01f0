// A side panel beside the conversation asks the desktop to widen the window for it, and to
// give the width back when the panel closes or the conversation is left for another view.
import { act } from "preact/test-utils";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const SID = "s_1";

async function mount() {
  const bridge = new FakeBridge();
  bridge.commands["desktop_preview_layout"] = () => null;
  bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: "会话一", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
  bridge.methods["session/history"] = () => ({ items: [] });
  bridge.methods["files/browse"] = () => ({ entries: [], truncated: false });
  const { app, root } = await mountApp(bridge, SID);
  return { bridge, app, root };
}

const layouts = (bridge: FakeBridge) => bridge.calls.filter((c) => c.command === "desktop_preview_layout").map((c) => c.args["open"]);

describe("the window beside a side panel", () => {
  it("widens while a panel is open and narrows when it closes", async () => {
    const { bridge, app, root } = await mount();
    expect(layouts(bridge)).toEqual([]);
    await act(() => void (app.panel.value = "files"));
    await flush();
    expect(root.querySelector("aside.panel")).not.toBeNull();
    expect(layouts(bridge)).toEqual([true]);
    // Another panel in the same place keeps the window as it is.
    await act(() => void (app.panel.value = "changes"));
    await flush();
    expect(layouts(bridge)).toEqual([true]);
    await act(() => void (app.panel.value = "none"));
    await flush();
    expect(layouts(bridge)).toEqual([true, false]);
  });

  it("narrows when the conversation gives way to another view, and widens again on return", async () => {
    const { bridge, app } = await mount();
    await act(() => void (app.panel.value = "git"));
    await flush();
    await act(() => void (app.view.value = "preferences"));
    await flush();
    expect(layouts(bridge)).toEqual([true, false]);
    await act(() => void (app.view.value = "chat"));
    await flush();
    expect(layouts(bridge)).toEqual([true, false, true]);
  });
});
