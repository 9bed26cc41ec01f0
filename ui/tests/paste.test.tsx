// A long paste is held folded beside the message box and sent after the typed text; a long
// sent message shows folded in the conversation until the user asks for all of it.
import { render } from "preact";
import { act } from "preact/test-utils";
import { T } from "../src/texts";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const SID = "s_1";
const LONG = Array.from({ length: 30 }, (_, i) => `第 ${i + 1} 行日志`).join("\n");

async function mount(history: unknown[] = []) {
  const bridge = new FakeBridge();
  bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: "会话", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
  bridge.methods["session/history"] = () => ({ items: history });
  bridge.methods["turn/start"] = () => ({ turnId: "t_1" });
  const { app, root } = await mountApp(bridge, SID);
  await flush();
  return { bridge, app, root };
}

async function paste(el: HTMLElement, text: string) {
  const e = new Event("paste", { bubbles: true, cancelable: true });
  Object.defineProperty(e, "clipboardData", { value: { files: [], getData: (t: string) => (t === "text/plain" ? text : "") } });
  await act(async () => void el.dispatchEvent(e));
  return e.defaultPrevented;
}

describe("long pastes", () => {
  it("folds a long paste into a chip and sends it after the typed words", async () => {
    const { bridge, root } = await mount();
    const ta = root.querySelector<HTMLTextAreaElement>("#composer-text")!;
    expect(await paste(ta, "短的")).toBe(false);
    expect(await paste(ta, LONG)).toBe(true);
    expect(ta.value).toBe("");
    expect(root.querySelector(".chip.paste")!.textContent).toContain(T.pastedText(30));
    await act(() => {
      ta.value = "看看这段日志";
      ta.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => void ta.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true })));
    await flush();
    expect(bridge.rpcCalls("turn/start")[0]!.params.text).toBe(`看看这段日志\n\n${LONG}`);
    expect(root.querySelector(".chip.paste")).toBeNull();
    render(null, root);
  });

  it("opens a folded paste into the box to edit it", async () => {
    const { root } = await mount();
    const ta = root.querySelector<HTMLTextAreaElement>("#composer-text")!;
    await paste(ta, LONG);
    await act(async () => root.querySelector<HTMLButtonElement>(`.chip.paste button[aria-label="${T.unfoldPaste} ${T.pastedText(30)}"]`)!.click());
    expect(ta.value).toBe(LONG);
    expect(root.querySelector(".chip.paste")).toBeNull();
    render(null, root);
  });

  it("shows a long sent message folded until asked", async () => {
    const { root } = await mount([{ id: "u1", kind: "userMessage", text: LONG }]);
    const bubble = root.querySelector(".msg.user .bubble")!;
    expect(bubble.classList.contains("folded")).toBe(true);
    expect(bubble.textContent).not.toContain("第 30 行日志");
    const toggle = bubble.querySelector<HTMLButtonElement>(".fold-toggle")!;
    expect(toggle.textContent).toBe(T.showAllLines(30));
    await act(async () => toggle.click());
    expect(root.querySelector(".msg.user .bubble")!.textContent).toContain("第 30 行日志");
    render(null, root);
  });
});
