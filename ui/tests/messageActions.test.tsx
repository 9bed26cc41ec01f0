// The actions on a message: copy, edit and resend, regenerate, fork; each against the fake
// bridge, the edit and the resends as the server requests the page sends.
import { render } from "preact";
import { act } from "preact/test-utils";
import type { SessionSummary } from "../src/bridge/protocol";
import { T } from "../src/texts";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const SID = "s_1";
const ATT = "[attachment:0123abcd-0000-4000-8000-0123456789ab] 报告.pdf";
const IMG = "data:image/png;base64,iVBORw0KGgo=";
const summary = (id: string, extra: Partial<SessionSummary> = {}): SessionSummary =>
  ({ id, title: id, workdir: "/w/proj", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1, ...extra });
const HISTORY = [
  { id: "u1", kind: "userMessage", text: "第一个问题" },
  { id: "a1", kind: "agentMessage", text: "第一个**回答**" },
  { id: "u2", kind: "userMessage", text: `第二个问题\n${ATT}`, images: [IMG] },
  { id: "tool_1", kind: "toolCall", toolName: "read_file", toolArgs: "{}", toolResult: "ok" },
  { id: "a2", kind: "agentMessage", text: "第二个回答" },
];

async function mount() {
  const bridge = new FakeBridge();
  let list = [summary(SID)];
  bridge.methods["session/list"] = () => ({ sessions: list });
  bridge.methods["session/history"] = (p) => ({ items: p.sessionId === SID ? HISTORY : [] });
  bridge.methods["session/fork"] = () => {
    list = [...list, summary("s_f")];
    return { sessionId: "s_f" };
  };
  bridge.methods["session/start"] = () => {
    list = [...list, summary("s_new")];
    return { sessionId: "s_new" };
  };
  bridge.methods["session/context"] = () => null;
  bridge.methods["turn/start"] = () => ({ turnId: "t_9" });
  const { app, root } = await mountApp(bridge, SID);
  await flush(4);
  return { bridge, app, root };
}

const message = (root: Element, text: string) =>
  Array.from(root.querySelectorAll("article.msg")).find((m) => m.textContent!.includes(text))!;
const action = (msg: Element, label: string) => msg.querySelector<HTMLButtonElement>(`.msg-actions button[aria-label="${label}"]`);
const labels = (msg: Element) => Array.from(msg.querySelectorAll(".msg-actions button")).map((b) => b.getAttribute("aria-label"));

describe("message actions", () => {
  it("offers each message its actions as buttons in one labelled toolbar, only copy while a turn runs", async () => {
    const { bridge, root } = await mount();
    expect(labels(message(root, "第二个问题"))).toEqual([T.copyMessage, T.editMessage, T.forkHere]);
    expect(labels(message(root, "第二个回答"))).toEqual([T.copyMessage, T.regenerate, T.forkHere]);
    for (const b of Array.from(root.querySelectorAll<HTMLButtonElement>(".msg-actions button"))) {
      expect(b.tabIndex).toBe(0);
      expect(b.closest("[role=toolbar]")!.getAttribute("aria-label")).toBe(T.messageActions);
    }
    await act(() => bridge.notify("turn/started", { sessionId: SID, turnId: "t_2" }));
    expect(labels(message(root, "第二个回答"))).toEqual([T.copyMessage]);
    render(null, root);
  });

  it.each([
    ["an answer as its Markdown", "第二个回答", "第二个回答"],
    ["a user message without its attachment lines", "第二个问题", "第二个问题"],
    ["a formatted answer as written", "第一个回答", "第一个**回答**"],
  ])("copies %s", async (_name, shown, copied) => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const { root } = await mount();
    const msg = message(root, shown);
    await act(async () => action(msg, T.copyMessage)!.click());
    await flush(4);
    expect(writeText).toHaveBeenCalledWith(copied);
    expect(action(msg, T.copied)).not.toBeNull();
    render(null, root);
  });

  it("edits a user message and resends it in a fork cut before it, with its attachments and images", async () => {
    const { bridge, app, root } = await mount();
    await act(() => action(message(root, "第二个问题"), T.editMessage)!.click());
    const box = root.querySelector<HTMLTextAreaElement>(`textarea[aria-label="${T.editMessageLabel}"]`)!;
    expect(document.activeElement).toBe(box);
    expect(box.value).toBe("第二个问题");
    await act(() => {
      box.value = "改过的问题";
      box.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(() => void box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true })));
    await flush(4);
    // The tool item between is no place to cut: the fork ends with the answer before.
    expect(bridge.rpcCalls("session/fork").map((c) => c.params)).toEqual([{ sessionId: SID, itemId: "a1" }]);
    const starts = bridge.rpcCalls("turn/start").map((c) => c.params);
    expect(starts).toHaveLength(1);
    expect(starts[0]).toMatchObject({ sessionId: "s_f", text: `改过的问题\n${ATT}`, images: [IMG] });
    expect(app.currentId.value).toBe("s_f");
    render(null, root);
  });

  it.each([
    ["Escape", (box: HTMLTextAreaElement) => void box.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))],
    ["the cancel button", (box: HTMLTextAreaElement) => box.parentElement!.querySelector<HTMLButtonElement>("button")!.click()],
  ])("gives up an edit with %s and sends nothing", async (_name, cancel) => {
    const { bridge, root } = await mount();
    await act(() => action(message(root, "第二个问题"), T.editMessage)!.click());
    const box = root.querySelector<HTMLTextAreaElement>(`textarea[aria-label="${T.editMessageLabel}"]`)!;
    await act(() => cancel(box));
    expect(root.querySelector(`textarea[aria-label="${T.editMessageLabel}"]`)).toBeNull();
    expect(message(root, "第二个问题").querySelector(".bubble")!.textContent).toBe("第二个问题");
    expect(bridge.rpcCalls("session/fork")).toHaveLength(0);
    expect(bridge.rpcCalls("turn/start")).toHaveLength(0);
    render(null, root);
  });

  it("regenerates an answer by resending its question in a fork cut before the question", async () => {
    const { bridge, root } = await mount();
    await act(() => action(message(root, "第二个回答"), T.regenerate)!.click());
    await flush(4);
    expect(bridge.rpcCalls("session/fork").map((c) => c.params)).toEqual([{ sessionId: SID, itemId: "a1" }]);
    expect(bridge.rpcCalls("turn/start").map((c) => c.params)[0]).toMatchObject({ sessionId: "s_f", text: `第二个问题\n${ATT}`, images: [IMG] });
    render(null, root);
  });

  it("resends the first message in a new session of the same workspace, there being nothing to fork before it", async () => {
    const { bridge, root } = await mount();
    await act(() => action(message(root, "第一个回答"), T.regenerate)!.click());
    await flush(4);
    expect(bridge.rpcCalls("session/fork")).toHaveLength(0);
    expect(bridge.rpcCalls("session/start").map((c) => c.params)[0]).toMatchObject({ workdir: "/w/proj" });
    expect(bridge.rpcCalls("turn/start").map((c) => c.params)[0]).toMatchObject({ sessionId: "s_new", text: "第一个问题" });
    render(null, root);
  });

  it("shows the fork a regenerate makes as the conversation's next version, with a way back", async () => {
    const { app, root } = await mount();
    await act(() => action(message(root, "第二个回答"), T.regenerate)!.click());
    await flush(4);
    expect(app.currentId.value).toBe("s_f");
    const header = () => root.querySelector(".conv-head")!;
    expect(header().querySelector(".versions")!.textContent).toContain(T.versionOf(2, 2));
    expect(header().querySelector(".conv-title")!.textContent).toBe(SID);
    expect(app.toasts.value.map((t) => t.text)).toContain(T.versionMade(2, 2));
    // One row in the list for the conversation, the open version's.
    const rows = () => Array.from(root.querySelectorAll(".sidebar .session-open"));
    expect(rows()).toHaveLength(1);
    expect(rows()[0]!.getAttribute("aria-current")).toBe("page");
    expect(rows()[0]!.textContent).toContain(T.versionCount(2));
    await act(async () => header().querySelector<HTMLButtonElement>(`button[aria-label="${T.versionPrevious}"]`)!.click());
    await flush(4);
    expect(app.currentId.value).toBe(SID);
    expect(header().querySelector(".versions")!.textContent).toContain(T.versionOf(1, 2));
    expect(message(root, "第二个回答")).toBeTruthy();
    // The list's row goes back to the version opened last.
    await act(async () => header().querySelector<HTMLButtonElement>(`button[aria-label="${T.versionNext}"]`)!.click());
    await flush(4);
    expect(app.currentId.value).toBe("s_f");
    await act(async () => (rows()[0] as HTMLButtonElement).click());
    await flush(4);
    expect(app.currentId.value).toBe("s_f");
    render(null, root);
  });
});
