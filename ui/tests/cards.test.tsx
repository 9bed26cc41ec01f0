import { render } from "preact";
import { act } from "preact/test-utils";
import { AgentClient } from "../src/bridge/client";
import { AppState } from "../src/state/app";
import { App } from "../src/views/App";
import { T } from "../src/texts";
import { FakeBridge, manualFrames } from "./fakeBridge";

const SID = "s_1";

async function mount(bridge = new FakeBridge()) {
  bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: "审批", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
  bridge.methods["approval/respond"] = () => ({ accepted: true });
  bridge.methods["question/respond"] = () => ({ accepted: true });
  const app = new AppState(new AgentClient(bridge), manualFrames().scheduler);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(<App app={app} />, root);
    await app.init();
    await app.openSession(SID);
  });
  return { bridge, app, root };
}

function button(root: Element, text: string) {
  const b = Array.from(root.querySelectorAll("button")).find((x) => x.textContent?.trim() === text);
  if (!b) throw new Error(`no button ${text}`);
  return b as HTMLButtonElement;
}

const approvalFrame = (id: string, extra: Record<string, unknown> = {}) => ({
  jsonrpc: "2.0",
  id,
  method: "approval/request",
  params: { kind: "write", title: "写入 notes.txt", detail: "x".repeat(5000) + "\n末尾", cwd: "/w", sessionId: SID, turnId: "t_1", ...extra },
});

describe("approval cards", () => {
  it.each([
    ["allow once", T.allowOnce, { approved: true, scope: null }],
    ["deny", T.deny, { approved: false, scope: null }],
    ["allow for the session", T.allowSession, { approved: true, scope: "session" }],
  ])("%s answers with the right frame", async (_name, label, expected) => {
    const { bridge, root } = await mount();
    await act(() => bridge.emit(approvalFrame("approval_0123456789abcdef", { scopePath: "/w" })));
    const card = root.querySelector(".card.approval")!;
    expect(card.textContent).toContain("写入 notes.txt");
    // The whole detail is there, scrollable, never cut.
    expect(card.querySelector(".card-detail")!.textContent).toContain("末尾");
    await act(async () => button(card, label).click());
    const calls = bridge.rpcCalls("approval/respond");
    expect(calls).toHaveLength(1);
    expect(calls[0]!.params).toEqual({ id: "approval_0123456789abcdef", ...expected });
    expect(root.querySelector(".card.approval")).toBeNull();
    render(null, root);
  });

  it("offers the session scope only when the request names a scope path", async () => {
    const { bridge, root } = await mount();
    await act(() => bridge.emit(approvalFrame("approval_aa")));
    expect(Array.from(root.querySelectorAll(".card.approval button")).map((b) => b.textContent)).toEqual([T.allowOnce, T.deny]);
    render(null, root);
  });

  it("drops a card the server withdrew", async () => {
    const { bridge, root } = await mount();
    await act(() => bridge.emit(approvalFrame("approval_bb")));
    expect(root.querySelector(".card.approval")).not.toBeNull();
    await act(() => bridge.notify("host/requestCancelled", { id: "approval_bb" }));
    expect(root.querySelector(".card.approval")).toBeNull();
    render(null, root);
  });
});

describe("question cards", () => {
  it("answers with the chosen options and the free text", async () => {
    const { bridge, root } = await mount();
    await act(() =>
      bridge.emit({
        jsonrpc: "2.0", id: "question_42", method: "userInput/request",
        params: { sessionId: SID, turnId: "t", question: "选哪个？", options: [{ label: "甲", description: "第一" }, { label: "乙", description: "" }], multiSelect: true, at: 1, id: "question_42" },
      }),
    );
    const card = root.querySelector(".card.question")!;
    const boxes = card.querySelectorAll<HTMLInputElement>("input[type=checkbox]");
    await act(() => {
      boxes[0]!.click();
      boxes[1]!.click();
    });
    const ta = card.querySelector("textarea")!;
    await act(() => {
      ta.value = "补充";
      ta.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => button(card, T.answer).click());
    expect(bridge.rpcCalls("question/respond")[0]!.params).toEqual({ id: "question_42", answer: { selected: ["甲", "乙"], text: "补充" } });
    render(null, root);
  });
});
