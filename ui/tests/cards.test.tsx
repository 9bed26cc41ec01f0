import { render } from "preact";
import { act } from "preact/test-utils";
import { T } from "../src/texts";
import { button, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const SID = "s_1";

async function mount(bridge = new FakeBridge()) {
  bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: "审批", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
  bridge.methods["approval/respond"] = () => ({ accepted: true });
  bridge.methods["question/respond"] = () => ({ accepted: true });
  const { app, root } = await mountApp(bridge, SID);
  return { bridge, app, root };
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

describe("what an approval will do", () => {
  const toolItem = (id: string, toolName: string, args: Record<string, unknown>) => ({
    sessionId: SID, turnId: "t_1", item: { id, kind: "toolCall", toolName, toolArgs: JSON.stringify(args), startedAt: 1 },
  });
  const lines = (card: Element, cls: string) => Array.from(card.querySelectorAll(`.diff .${cls}`)).map((d) => d.textContent!.slice(1));
  async function ask(files: Record<string, string>, calls: ReturnType<typeof toolItem>[], extra: Record<string, unknown>) {
    const bridge = new FakeBridge();
    bridge.methods["files/preview"] = (p) => {
      if (!(p.path in files)) throw new Error("文件不存在");
      return { path: `/w/${p.path}`, content: files[p.path], version: "v" };
    };
    const m = await mount(bridge);
    for (const c of calls) await act(() => bridge.notify("item/started", c));
    await act(async () => {
      bridge.emit(approvalFrame("approval_w1", extra));
      for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0));
    });
    return { ...m, card: m.root.querySelector(".card.approval")! };
  }

  it.each([
    ["a write to an existing file as its diff", { "a.txt": "one\ntwo\nthree\n" },
      [toolItem("tool_1", "write_file", { path: "a.txt", content: "one\n2\nthree\n" })], "a.txt", T.approvalChange, ["2"], ["two"]],
    ["a write the page cannot read as its new content", {},
      [toolItem("tool_1", "write_file", { path: "/elsewhere/n.txt", content: "新的\n内容" })], "/elsewhere/n.txt", T.approvalNewContent, [], []],
    ["an edit as the change to the whole file", { "src/m.ts": "a\nb\nc\n" },
      [toolItem("tool_1", "edit_file", { path: "./src/m.ts", old_text: "b", new_text: "B" })], "src/m.ts", T.approvalChange, ["B"], ["b"]],
    ["an edit whose text is not in the file as the replaced text", { "m.ts": "b\nb\n" },
      [toolItem("tool_1", "edit_file", { path: "m.ts", old_text: "b", new_text: "B" })], "m.ts", T.approvalEdit, ["B"], ["b"]],
    ["the call of the asked file, not a newer one of another", { "a.txt": "x\n", "b.txt": "y\n" },
      [toolItem("tool_1", "write_file", { path: "a.txt", content: "x2\n" }), toolItem("tool_2", "write_file", { path: "b.txt", content: "y2\n" })],
      "a.txt", T.approvalChange, ["x2"], ["x"]],
  ])("shows %s", async (_name, files, calls, detail, heading, added, removed) => {
    const { root, card } = await ask(files, calls, { detail, title: "写入文件" });
    expect(card.querySelector(".approval-write")!.textContent).toContain(heading);
    expect(lines(card, "add")).toEqual(added);
    expect(lines(card, "del")).toEqual(removed);
    if (heading === T.approvalNewContent) expect(card.querySelector(".approval-content")!.textContent).toBe("新的\n内容");
    render(null, root);
  });

  it("shows no content when no running call writes the asked file", async () => {
    const done = toolItem("tool_1", "write_file", { path: "a.txt", content: "secret" });
    const { bridge, root } = await mount();
    await act(() => bridge.notify("item/started", done));
    await act(() => bridge.notify("item/completed", { ...done, item: { ...done.item, toolResult: "ok" } }));
    await act(() => bridge.notify("item/started", toolItem("tool_2", "write_file", { path: "other.txt", content: "other" })));
    await act(() => bridge.emit(approvalFrame("approval_w2", { detail: "a.txt" })));
    const card = root.querySelector(".card.approval")!;
    expect(card.querySelector(".approval-write")).toBeNull();
    expect(card.textContent).not.toContain("secret");
    expect(card.textContent).not.toContain("other");
    expect(bridge.rpcCalls("files/preview")).toHaveLength(0);
    render(null, root);
  });

  it("shows a command in full with its directory, reason and sandbox, and no session answer", async () => {
    const command = "rm -rf build && " + "make -j6 ".repeat(200) + "&& echo 完成";
    const { root, card } = await ask({}, [], { kind: "exec", title: "执行命令", detail: command, cwd: "/w/sub", reason: "会删除文件", sandboxed: false });
    expect(card.querySelector(".approval-command")!.textContent).toBe(command);
    const text = card.textContent!;
    for (const t of [T.approvalCommand, T.approvalDirectory, "/w/sub", T.approvalReason, "会删除文件", T.approvalSandboxed(false)]) expect(text).toContain(t);
    // Keys the card shows by name are not repeated raw.
    expect(Array.from(card.querySelectorAll(".kv > .muted")).map((k) => k.textContent)).toEqual([T.approvalCommand, T.approvalDirectory, T.approvalReason]);
    expect(Array.from(card.querySelectorAll("button")).map((b) => b.textContent)).toEqual([T.allowOnce, T.deny]);
    render(null, root);
  });

  it("says the session answer covers the asked file", async () => {
    const { root, card } = await ask({}, [], { detail: "/home/u/notes/a.txt", scopePath: "/home/u/notes" });
    const session = button(card, T.allowSession);
    const note = card.querySelector(`#${session.getAttribute("aria-describedby")}`)!;
    expect(note.textContent).toBe(T.sessionGrantCovers("/home/u/notes/a.txt"));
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

describe("what an approval card says", () => {
  it.each([
    { name: "an executable skill's script runs as the user, outside the sandbox", title: "运行技能 · 报表 / build", warned: true },
    { name: "another tool carries no such warning", title: "调用 MCP 工具 · everything/echo", warned: false },
  ])("$name", async ({ title, warned }) => {
    const { bridge, root } = await mount();
    await act(() => bridge.emit(approvalFrame("approval_00000000000000000000000000000001", { kind: "tool", title, detail: "权限：process.execute" })));
    const note = root.querySelector(".card.approval .approval-warning");
    if (warned) expect(note!.textContent).toBe(T.approvalSkillNote);
    else expect(note).toBeNull();
    render(null, root);
  });

  it("explains the server's title and field labels in English", async () => {
    const bridge = new FakeBridge();
    bridge.commands["desktop_preferences"] = () => ({ sandboxCommands: true, language: "en" });
    const { root } = await mount(bridge);
    await act(() => bridge.emit(approvalFrame("approval_00000000000000000000000000000002", {
      kind: "tool", title: "发送邮件", detail: "发件人：me@example.com\n收件人：you@example.com\n主题：周报\n\n正文",
    })));
    const card = root.querySelector(".card.approval")!;
    expect(card.querySelector("header")!.textContent).toBe(`${T.approvalTitle} Send an e-mail`);
    expect(card.querySelector(".card-detail pre")!.textContent).toBe("From: me@example.com\nTo: you@example.com\nSubject: 周报\n\n正文");
    render(null, root);
  });
});
