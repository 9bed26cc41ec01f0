// A card answered from the keyboard leaves the window; the focus goes on to the next card
// waiting, or to the message box, instead of falling to the top of the window. A card that
// arrives while the user types takes nothing from the message box.
import { render } from "preact";
import { act } from "preact/test-utils";
import { T } from "../src/texts";
import { button, flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const SID = "s_1";

async function mount() {
  const bridge = new FakeBridge();
  bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: "审批", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
  bridge.methods["session/history"] = () => ({ items: [] });
  bridge.methods["approval/respond"] = () => ({ accepted: true });
  bridge.methods["question/respond"] = () => ({ accepted: true });
  const { app, root } = await mountApp(bridge, SID);
  return { bridge, app, root };
}

const approval = (id: string) => ({
  jsonrpc: "2.0", id, method: "approval/request",
  params: { kind: "write", title: `写入 ${id}`, detail: "内容", cwd: "/w", sessionId: SID, turnId: "t_1" },
});
const question = (id: string) => ({
  jsonrpc: "2.0", id, method: "userInput/request",
  params: { sessionId: SID, turnId: "t_1", question: "选哪个？", options: [{ label: "甲", description: "" }], multiSelect: false, at: 1, id },
});

async function answerWithKeyboard(card: Element, label: string) {
  const b = button(card, label);
  await act(async () => {
    b.focus();
    b.click();
  });
  await flush();
}

describe("focus around the cards", () => {
  it.each([
    ["an approval allowed", approval, T.allowOnce],
    ["an approval denied", approval, T.deny],
    ["a question skipped", question, T.skip],
  ])("%s hands the focus to the message box", async (_name, frame, label) => {
    const { bridge, root } = await mount();
    const composer = root.querySelector<HTMLTextAreaElement>("#composer-text")!;
    composer.focus();
    await act(() => bridge.emit(frame("req_1")));
    // Arriving, the card leaves the message box its focus.
    expect(document.activeElement).toBe(composer);
    await answerWithKeyboard(root.querySelector(".card")!, label);
    expect(root.querySelector(".card")).toBeNull();
    expect(document.activeElement).toBe(composer);
    render(null, root);
  });

  it("goes on to the next card waiting", async () => {
    const { bridge, root } = await mount();
    await act(() => bridge.emit(approval("req_1")));
    await act(() => bridge.emit(approval("req_2")));
    await answerWithKeyboard(root.querySelector(".card")!, T.allowOnce);
    const left = root.querySelectorAll(".card");
    expect(left).toHaveLength(1);
    expect(left[0]!.contains(document.activeElement)).toBe(true);
    render(null, root);
  });
});
