import { act } from "preact/test-utils";
import { T } from "../src/texts";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const SID = "s_1";

async function mount() {
  const bridge = new FakeBridge();
  bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: "会话一", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
  bridge.methods["session/start"] = () => ({ sessionId: "s_new", model: null, reasoningEffort: "", tools: [] });
  bridge.methods["session/history"] = () => ({
    items: [
      { id: "u1", kind: "userMessage", text: "第一条" },
      { id: "a1", kind: "agentMessage", text: "回答" },
      { id: "u2", kind: "userMessage", text: "最后一条\n两行" },
      { id: "a2", kind: "agentMessage", text: "回答二" },
    ],
  });
  const { app, root } = await mountApp(bridge);
  return { bridge, app, root };
}

async function press(el: Element, key: string, mods: KeyboardEventInit = {}) {
  let ev!: KeyboardEvent;
  await act(async () => {
    ev = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...mods });
    el.dispatchEvent(ev);
  });
  await flush();
  return ev;
}

describe("window shortcuts", () => {
  it("starts a session, finds the search, opens the settings and lists the shortcuts, from a text box too", async () => {
    const { bridge, app, root } = await mount();
    await act(() => app.openSession(SID));
    const ta = root.querySelector<HTMLTextAreaElement>("#composer-text")!;

    expect((await press(ta, "n", { ctrlKey: true })).defaultPrevented).toBe(true);
    expect(bridge.rpcCalls("session/start")).toHaveLength(1);
    expect(app.currentId.value).toBe("s_new");

    await press(document.body, "k", { ctrlKey: true });
    expect(document.activeElement).toBe(root.querySelector("#session-search"));

    await press(document.activeElement!, ",", { ctrlKey: true });
    expect(app.view.value).toBe("preferences");

    // The list from anywhere; Esc closes it and does not stop a running turn.
    await press(document.body, "/", { ctrlKey: true });
    const dialog = root.querySelector('[role="dialog"]')!;
    expect(dialog.getAttribute("aria-labelledby")).toBe("shortcuts-title");
    expect(document.activeElement?.closest('[role="dialog"]')).toBe(dialog);
    const listed = Array.from(dialog.querySelectorAll("kbd")).map((k) => k.textContent);
    expect(listed).toEqual(["Ctrl+N", "Ctrl+K", "Ctrl+,", "Ctrl+/", "Enter", "Shift+Enter", "↑", "Esc", "Ctrl+Q"]);
    app.running.value = { s_new: "t_1" };
    await press(document.activeElement!, "Escape");
    expect(root.querySelector('[role="dialog"]')).toBeNull();
    expect(bridge.rpcCalls("turn/interrupt")).toHaveLength(0);

    // The rail opens it as well.
    await act(async () => void root.querySelector<HTMLButtonElement>(`nav.rail button[aria-label="${T.shortcuts}"]`)!.click());
    expect(root.querySelector('[role="dialog"]')).not.toBeNull();
  });

  it("leaves plain letters and other chords to the page", async () => {
    const { bridge, app, root } = await mount();
    await act(() => app.openSession(SID));
    const ta = root.querySelector<HTMLTextAreaElement>("#composer-text")!;
    for (const [key, mods] of [["n", {}], ["n", { ctrlKey: true, altKey: true }], ["k", { ctrlKey: true, shiftKey: true }], ["a", { ctrlKey: true }]] as const) {
      expect((await press(ta, key, mods)).defaultPrevented).toBe(false);
    }
    expect(bridge.rpcCalls("session/start")).toHaveLength(0);
    expect(app.view.value).toBe("chat");
  });
});

describe("composer keys and size", () => {
  it("brings back the last message with Up in an empty box, and only there", async () => {
    const { app, root } = await mount();
    await act(() => app.openSession(SID));
    await flush();
    const ta = root.querySelector<HTMLTextAreaElement>("#composer-text")!;
    expect((await press(ta, "ArrowUp")).defaultPrevented).toBe(true);
    expect(ta.value).toBe("最后一条\n两行");
    expect(ta.selectionStart).toBe(ta.value.length);
    // With text in the box Up moves the caret as usual.
    expect((await press(ta, "ArrowUp")).defaultPrevented).toBe(false);
    expect(ta.value).toBe("最后一条\n两行");
    expect(app.draft(SID).text).toBe("最后一条\n两行");
  });

  it("leaves Up alone in a session with nothing sent", async () => {
    const { bridge, app, root } = await mount();
    bridge.methods["session/history"] = () => ({ items: [] });
    await act(() => app.openSession(SID));
    const ta = root.querySelector<HTMLTextAreaElement>("#composer-text")!;
    expect((await press(ta, "ArrowUp")).defaultPrevented).toBe(false);
    expect(ta.value).toBe("");
  });

  it("grows with its text", async () => {
    const { app, root } = await mount();
    await act(() => app.openSession(SID));
    const ta = root.querySelector<HTMLTextAreaElement>("#composer-text")!;
    // jsdom lays nothing out: the box's content height follows its lines here.
    Object.defineProperty(ta, "scrollHeight", { configurable: true, get: () => 20 * ta.value.split("\n").length });
    await act(() => {
      ta.value = "一\n二\n三\n四";
      ta.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(ta.style.height).toBe("80px");
    await act(() => {
      ta.value = "一";
      ta.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(ta.style.height).toBe("20px");
  });
});
