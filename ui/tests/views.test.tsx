import { render } from "preact";
import { act } from "preact/test-utils";
import { T } from "../src/texts";
import { answerDialog, button, flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const SID = "s_1";

async function mount(bridge = new FakeBridge()) {
  bridge.methods["session/list"] ??= () => ({ sessions: [{ id: SID, title: "会话一", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
  bridge.methods["turn/start"] = (p) => ({ turnId: `t_${bridge.rpcCalls("turn/start").length}`, ...(p.mode === "queue" ? { queued: true } : {}) });
  bridge.methods["turn/interrupt"] = () => ({ interrupted: true });
  const { app, root } = await mountApp(bridge);
  return { bridge, app, root };
}

/** Lets the page's pending promises and renders finish. */
async function type(el: HTMLTextAreaElement | HTMLInputElement, text: string) {
  await act(() => {
    el.value = text;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function key(el: Element, k: string, shift = false) {
  await act(async () => {
    el.dispatchEvent(new KeyboardEvent("keydown", { key: k, shiftKey: shift, bubbles: true, cancelable: true }));
  });
  await flush();
}

describe("composer", () => {
  it("sends on Enter, keeps Shift+Enter for a new line, queues while busy and stops on Esc", async () => {
    const { bridge, app, root } = await mount();
    await act(() => app.openSession(SID));
    const ta = root.querySelector<HTMLTextAreaElement>("#composer-text")!;
    await type(ta, "第一行");
    await key(ta, "Enter", true);
    expect(bridge.rpcCalls("turn/start")).toHaveLength(0);
    await key(ta, "Enter");
    expect(bridge.rpcCalls("turn/start")[0]!.params).toMatchObject({ sessionId: SID, text: "第一行" });
    expect(bridge.rpcCalls("turn/start")[0]!.params.mode).toBeUndefined();
    expect(ta.value).toBe("");
    // A turn runs: the button says queue and the next message goes behind it.
    expect(root.querySelector(".stop")).not.toBeNull();
    expect(button(root, T.queue)).toBeTruthy();
    await type(ta, "第二条");
    await key(ta, "Enter");
    await type(ta, "第三条");
    await key(ta, "Enter");
    const starts = bridge.rpcCalls("turn/start");
    expect(starts.map((c) => [c.params.text, c.params.mode])).toEqual([["第一行", undefined], ["第二条", "queue"], ["第三条", "queue"]]);
    expect(new Set(starts.map((c) => c.params.requestId)).size).toBe(3);
    await key(ta, "Escape");
    expect(bridge.rpcCalls("turn/interrupt")[0]!.params).toEqual({ sessionId: SID, turnId: "t_1" });
    render(null, root);
  });

  it("sends what the box holds when Enter follows typing before a render", async () => {
    const { bridge, app, root } = await mount();
    await act(() => app.openSession(SID));
    const ta = root.querySelector<HTMLTextAreaElement>("#composer-text")!;
    for (const text of ["甲", "乙", "丙"]) {
      await act(async () => {
        ta.value = text;
        ta.dispatchEvent(new Event("input", { bubbles: true }));
        ta.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
      });
    }
    await flush();
    expect(bridge.rpcCalls("turn/start").map((c) => c.params.text)).toEqual(["甲", "乙", "丙"]);
    expect(ta.value).toBe("");
    render(null, root);
  });

  it("shows the queue with edit and dismiss, and the recovery banner", async () => {
    const bridge = new FakeBridge();
    bridge.methods["session/work"] = () => ({
      sessionId: SID, goal: null, queuedRequestIds: ["r2"],
      pending: [
        { requestId: "", turnId: "t_old", state: "uncertain", createdAt: 1, payload: { text: "被中断的消息" } },
        { requestId: "r2", turnId: "t_2", state: "queued", createdAt: 2, payload: { mode: "queue", text: "排队一" } },
      ],
    });
    bridge.methods["session/queueEdit"] = () => ({ edited: true });
    bridge.methods["session/recover"] = () => ({ dismissed: true });
    const { app, root } = await mount(bridge);
    await act(() => app.openSession(SID));
    expect(root.querySelector(".banner")!.textContent).toContain("被中断的消息");
    const queue = root.querySelector(".queue")!;
    expect(queue.textContent).toContain("排队一");
    await act(async () => void button(queue, T.edit).click());
    await flush();
    await type(queue.querySelector("textarea")!, "排队一（改）");
    await act(async () => void button(queue, T.save).click());
    await flush();
    expect(bridge.rpcCalls("session/queueEdit")[0]!.params).toEqual({ sessionId: SID, requestId: "r2", text: "排队一（改）", expectedText: "排队一" });
    await act(async () => void button(root.querySelector(".queue")!, T.dismiss).click());
    await flush();
    expect(bridge.rpcCalls("session/recover")[0]!.params).toEqual({ sessionId: SID, action: "dismiss", requestId: "r2" });
    await act(async () => void button(root.querySelector(".banner")!, T.discard).click());
    await flush();
    expect(bridge.rpcCalls("session/recover")[1]!.params).toEqual({ sessionId: SID, action: "dismiss", turnId: "t_old" });
    render(null, root);
  });
});

describe("drafts and the open session", () => {
  const TWO = { sessions: [
    { id: SID, title: "会话一", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 },
    { id: "s_2", title: "会话二", workdir: "/w", model: "m", createdAt: 1, updatedAt: 3, turnCount: 1 },
  ] };
  const box = (root: Element) => root.querySelector<HTMLTextAreaElement>("#composer-text")!;
  const rail = (root: Element, label: string) => root.querySelector<HTMLButtonElement>(`nav.rail button[aria-label="${label}"]`)!;

  it("keeps each session's unsent text while the user is elsewhere", async () => {
    const bridge = new FakeBridge();
    bridge.methods["session/list"] = () => TWO;
    const { app, root } = await mount(bridge);
    await act(() => app.openSession(SID));
    await type(box(root), "草稿甲");
    // Another view and back.
    await act(async () => void rail(root, T.providers).click());
    expect(root.querySelector("#composer-text")).toBeNull();
    await act(async () => void rail(root, T.chat).click());
    expect(box(root).value).toBe("草稿甲");
    // Another session has its own draft.
    await act(() => app.openSession("s_2"));
    await flush();
    expect(box(root).value).toBe("");
    await type(box(root), "草稿乙");
    await act(() => app.openSession(SID));
    await flush();
    expect(box(root).value).toBe("草稿甲");
    await act(() => app.openSession("s_2"));
    await flush();
    expect(box(root).value).toBe("草稿乙");
    // A sent message leaves no draft behind.
    await key(box(root), "Enter");
    expect(bridge.rpcCalls("turn/start")[0]!.params).toMatchObject({ sessionId: "s_2", text: "草稿乙" });
    await act(async () => void rail(root, T.providers).click());
    await act(async () => void rail(root, T.chat).click());
    expect(box(root).value).toBe("");
    render(null, root);
  });

  it.each([
    { name: "reopens the session open at the last run", list: TWO, expected: "s_2" },
    { name: "opens nothing when that session is gone", list: { sessions: TWO.sessions.slice(0, 1) }, expected: null },
  ])("$name", async ({ list, expected }) => {
    const first = new FakeBridge();
    first.methods["session/list"] = () => TWO;
    const a = await mount(first);
    await act(() => a.app.openSession("s_2"));
    render(null, a.root);
    // The page starts again (a restart of the application) with what the server now lists.
    const again = new FakeBridge();
    again.methods["session/list"] = () => list;
    const b = await mount(again);
    await flush();
    expect(b.app.currentId.value).toBe(expected);
    expect(again.rpcCalls("session/history").map((c) => c.params.sessionId)).toEqual(expected ? [expected] : []);
    render(null, b.root);
  });
});

describe("a stopped turn", () => {
  // The server keeps an interrupted turn's submission "uncertain" until it is dismissed, as
  // "session/recover" does.
  function serveWork(bridge: FakeBridge) {
    const rows: { requestId: string; turnId: string; state: string; createdAt: number; payload: { mode: string; text: string } }[] = [];
    bridge.methods["session/work"] = (p) => ({ sessionId: p.sessionId, goal: null, queuedRequestIds: [], pending: rows.filter((r) => r.state === "uncertain") });
    bridge.methods["session/recover"] = (p) => {
      const row = rows.find((r) => r.requestId === p.requestId && r.state === "uncertain");
      if (!row) throw new Error("消息正在运行、已经处理或不存在");
      row.state = "dismissed";
      return { dismissed: true };
    };
    return rows;
  }

  it.each([
    { name: "stopped by the user is told as a stop, with nothing to recover", byUser: true },
    { name: "interrupted otherwise keeps its error and the recovery banner", byUser: false },
  ])("$name", async ({ byUser }) => {
    const bridge = new FakeBridge();
    const rows = serveWork(bridge);
    const { app, root } = await mount(bridge);
    await act(() => app.openSession(SID));
    await type(root.querySelector<HTMLTextAreaElement>("#composer-text")!, "写一篇长文");
    await key(root.querySelector("#composer-text")!, "Enter");
    const turnId = app.currentRunning.value!;
    rows.push({ requestId: bridge.rpcCalls("turn/start")[0]!.params.requestId, turnId, state: "running", createdAt: 1, payload: { mode: "", text: "写一篇长文" } });
    if (byUser) await act(async () => void button(root, T.stop).click());
    await flush();
    // The turn ends; its submission is left "uncertain" before the closing notification.
    rows[0]!.state = "uncertain";
    await act(() => bridge.notify("turn/completed", { sessionId: SID, turnId, error: T.interrupted }));
    await act(() => bridge.notify("session/queueUpdated", { sessionId: SID, goal: null, queuedRequestIds: [], pending: rows.filter((r) => r.state === "uncertain") }));
    await flush();
    const notice = root.querySelector(".notice")!;
    if (byUser) {
      expect(notice.textContent).toBe(T.turnStopped);
      expect(notice.classList.contains("error")).toBe(false);
      expect(root.querySelector(".banner")).toBeNull();
      expect(rows[0]!.state).toBe("dismissed");
      expect(bridge.rpcCalls("session/recover")[0]!.params).toEqual({ sessionId: SID, action: "dismiss", requestId: rows[0]!.requestId });
    } else {
      expect(notice.textContent).toBe(T.interrupted);
      expect(notice.classList.contains("error")).toBe(true);
      expect(root.querySelector(".banner")!.textContent).toContain(T.recoveryTitle);
      expect(rows[0]!.state).toBe("uncertain");
    }
    expect(app.toasts.value).toEqual([]);
    render(null, root);
  });
});

/**
 * The server's change records of one session over a table of file contents: "changes/list"
 * answers newest first and marks a record whose file no longer holds what it wrote as a
 * conflict; "changes/undo" takes back one record, found by its changeId, only while its file
 * holds what the record wrote.
 */
type ChangeRecord = { id: string; path: string; before: string; after: string };
function serveChanges(bridge: FakeBridge, files: { [path: string]: string }, records: ChangeRecord[]) {
  const rows = records.map((r, i) => ({
    ...r, turnId: "t", existed: true, mode: 420, createdAt: records.length - i, state: "applied", conflict: false,
  }));
  bridge.methods["changes/list"] = () =>
    rows.map((r) => ({ ...r, conflict: r.state !== "undone" && files[r.path] !== r.after }));
  bridge.methods["changes/undo"] = (p: { sessionId?: unknown; changeId?: unknown }) => {
    const id = typeof p.changeId === "string" ? p.changeId : "";
    const row = p.sessionId === SID ? rows.find((r) => r.id === id) : undefined;
    if (!row) throw new Error("找不到文件改动");
    if (row.state === "undone") return { undone: true };
    if (files[row.path] !== row.after) throw new Error("文件已有其他改动，无法撤销");
    files[row.path] = row.before;
    row.state = "undone";
    return { undone: true };
  };
  return rows;
}

async function openChanges(bridge: FakeBridge) {
  const mounted = await mount(bridge);
  await act(() => mounted.app.openSession(SID));
  await act(async () => void button(mounted.root, T.changes).click());
  await flush();
  return mounted;
}

describe("changes panel", () => {
  it("lists changes with conflict marks and undoes one", async () => {
    const bridge = new FakeBridge();
    const files = { "/w/notes.txt": "a\nb\n", "/w/edited.txt": "edited by hand\n" };
    serveChanges(bridge, files, [
      { id: "change_1", path: "/w/notes.txt", before: "a\n", after: "a\nb\n" },
      { id: "change_2", path: "/w/edited.txt", before: "a\n", after: "a\nb\n" },
    ]);
    const { root } = await openChanges(bridge);
    const panel = root.querySelector(".panel")!;
    const rows = panel.querySelectorAll(".change");
    expect(rows).toHaveLength(2);
    const conflicted = Array.from(rows).find((r) => r.textContent!.includes("edited.txt"))!;
    expect(conflicted.classList.contains("conflict")).toBe(true);
    expect(conflicted.textContent).toContain(T.conflict);
    expect(conflicted.querySelector<HTMLButtonElement>("button:not(.link)")!.disabled).toBe(true);
    const notes = Array.from(rows).find((r) => r.textContent!.includes("notes.txt"))!;
    await act(async () => void notes.querySelector<HTMLButtonElement>(`button[aria-label="${T.undo} notes.txt"]`)!.click());
    await flush();
    expect(bridge.rpcCalls("changes/undo")[0]!.params).toEqual({ sessionId: SID, changeId: "change_1" });
    expect(files["/w/notes.txt"]).toBe("a\n");
    expect(root.querySelector(".panel")!.textContent).toContain(T.undone);
    render(null, root);
  });

  // a.txt written twice (the first change marked as a conflict until the second is undone)
  // and b.txt once, newest first.
  const history = (): [{ [path: string]: string }, ChangeRecord[]] => [
    { "/w/a.txt": "Z", "/w/b.txt": "Q" },
    [
      { id: "change_3", path: "/w/b.txt", before: "P", after: "Q" },
      { id: "change_2", path: "/w/a.txt", before: "Y", after: "Z" },
      { id: "change_1", path: "/w/a.txt", before: "X", after: "Y" },
    ],
  ];

  it("undoes all by sending each change with its id, newest first", async () => {
    const bridge = new FakeBridge();
    const [files, records] = history();
    const rows = serveChanges(bridge, files, records);
    const { app, root } = await openChanges(bridge);
    expect(root.querySelectorAll(".change.conflict")).toHaveLength(1);
    await act(async () => void button(root, T.undoAll).click());
    await flush();
    expect(bridge.rpcCalls("changes/undo").map((c) => c.params)).toEqual(
      ["change_3", "change_2", "change_1"].map((changeId) => ({ sessionId: SID, changeId })),
    );
    expect(files).toEqual({ "/w/a.txt": "X", "/w/b.txt": "P" });
    expect(rows.map((r) => r.state)).toEqual(["undone", "undone", "undone"]);
    expect(app.toasts.value).toEqual([]);
    expect(root.querySelectorAll(".change.undone")).toHaveLength(3);
    render(null, root);
  });

  it("stops undoing all at the first refusal and shows it", async () => {
    const bridge = new FakeBridge();
    const [files, records] = history();
    files["/w/a.txt"] = "edited by hand";
    const rows = serveChanges(bridge, files, records);
    const { app, root } = await openChanges(bridge);
    await act(async () => void button(root, T.undoAll).click());
    await flush();
    expect(bridge.rpcCalls("changes/undo").map((c) => c.params.changeId)).toEqual(["change_3", "change_2"]);
    expect(files).toEqual({ "/w/a.txt": "edited by hand", "/w/b.txt": "P" });
    expect(rows.map((r) => r.state)).toEqual(["undone", "applied", "applied"]);
    expect(app.toasts.value.map((t) => t.text)).toEqual(["文件已有其他改动，无法撤销"]);
    render(null, root);
  });
});

describe("model services", () => {
  it("creates a service with its models and capability marks", async () => {
    const bridge = new FakeBridge();
    const created = { id: 7, name: "本地", type: "openai-compatible", baseUrl: "http://127.0.0.1:9/v1", apiKeySet: true, apiKeyOptional: false, apiProtocol: "chat-completions", enabled: true, models: ["m-a", "m-b"] };
    bridge.methods["provider/create"] = () => created;
    bridge.methods["provider/models"] = () => ({ models: ["m-a", "m-c"], capabilities: {}, provider: created });
    const { app, root } = await mount(bridge);
    await act(() => void (app.view.value = "providers"));
    await act(async () => void button(root, T.addProvider).click());
    await flush();
    const form = root.querySelector("form.form")!;
    const inputs = form.querySelectorAll<HTMLInputElement>("input");
    await type(inputs[0]!, "本地");
    await type(form.querySelector<HTMLInputElement>("input[type=url]")!, "http://127.0.0.1:9/v1");
    await type(form.querySelector<HTMLInputElement>("input[type=password]")!, "sk-test");
    await type(form.querySelector("textarea")!, "m-a\nm-b\n");
    await act(() => form.querySelector<HTMLInputElement>(`input[aria-label="m-a ${T.capVision}"]`)!.click());
    await act(async () => void form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await flush();
    expect(bridge.rpcCalls("provider/create")[0]!.params).toEqual({
      name: "本地", type: "openai-compatible", baseUrl: "http://127.0.0.1:9/v1", apiKey: "sk-test", enabled: true,
      models: ["m-a", "m-b"], capabilityOverrides: { "m-a": { vision: "supported" } },
    });
    // The save says so, where it is seen after the form gives way to the saved service's.
    expect(app.toasts.value.map((t) => t.text)).toContain(T.providerSaved("本地"));
    bridge.methods["provider/list"] = () => ({ providers: [created] });
    await act(() => app.refreshProviders());
    await act(async () => void button(root, T.fetchModels).click());
    await flush();
    expect(bridge.rpcCalls("provider/models")[0]!.params).toEqual({ id: 7 });
    expect(root.querySelector<HTMLTextAreaElement>("form.form textarea")!.value).toBe("m-a\nm-b\nm-c");
    render(null, root);
  });
});

describe("the model picker", () => {
  it("names the service beside a model name that two services offer", async () => {
    const bridge = new FakeBridge();
    const service = (id: number, name: string, models: string[]) => ({ id, name, type: "openai-compatible", baseUrl: "http://127.0.0.1:9/v1", apiKeySet: true, apiKeyOptional: false, apiProtocol: "chat-completions", enabled: true, models });
    bridge.methods["provider/list"] = () => ({ providers: [service(1, "甲", ["gpt-x", "only-a"]), service(2, "乙", ["gpt-x=GPT X"])] });
    const { app, root } = await mount(bridge);
    await act(() => app.refreshProviders());
    await act(() => app.chooseModel({ providerId: 2, model: "gpt-x" }));
    await flush();
    const select = root.querySelector<HTMLSelectElement>(".model-pick select")!;
    const options = Array.from(select.options).map((o) => o.textContent);
    expect(options).toEqual([T.modelOfService("gpt-x", "甲"), "only-a", T.modelOfService("gpt-x", "乙")]);
    // What the closed picker shows is the chosen option's text: the second service's model.
    expect(select.options[select.selectedIndex]!.textContent).toBe(T.modelOfService("gpt-x", "乙"));
    expect(select.title).toBe(T.modelOfService("gpt-x", "乙"));
    render(null, root);
  });
});

describe("model capability marks", () => {
  it("marks tools on unless the model is known to take none, and an unmarked box sends no tools", async () => {
    const bridge = new FakeBridge();
    const saved = {
      id: 8, name: "服务", type: "openai-compatible", baseUrl: "https://m.example/v1", apiKeySet: true, apiKeyOptional: false,
      apiProtocol: "chat-completions", enabled: true, models: ["plain", "known"],
      modelRoutes: { plain: { capabilities: {} }, known: { capabilities: { tools: "unsupported", vision: "supported" } } },
    };
    bridge.methods["provider/list"] = () => ({ providers: [saved] });
    bridge.methods["provider/update"] = (p) => ({ ...saved, capabilityOverrides: p.capabilityOverrides });
    const { app, root } = await mount(bridge);
    await act(() => app.refreshProviders());
    await act(() => void (app.view.value = "providers"));
    await flush();
    const edit = Array.from(root.querySelectorAll<HTMLButtonElement>("button")).find((b) => b.textContent === "服务" || b.getAttribute("aria-label")?.includes("服务"));
    if (edit) await act(async () => void edit.click());
    await flush();
    const form = root.querySelector("form.form")!;
    const box = (model: string, label: string) => form.querySelector<HTMLInputElement>(`input[aria-label="${model} ${label}"]`)!;
    // Nothing known of "plain": it is offered tools, and its box says so; "known" takes none.
    expect(box("plain", T.capTools).checked).toBe(true);
    expect(box("known", T.capTools).checked).toBe(false);
    expect(box("plain", T.capVision).checked).toBe(false);
    expect(box("known", T.capVision).checked).toBe(true);
    await act(() => box("plain", T.capTools).click());
    expect(box("plain", T.capTools).checked).toBe(false);
    await act(async () => void form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await flush();
    expect(bridge.rpcCalls("provider/update")[0]!.params.capabilityOverrides).toEqual({ plain: { tools: "unsupported" } });
    render(null, root);
  });
});

describe("session sidebar", () => {
  it("shows children under their parent and renames, archives and deletes", async () => {
    const bridge = new FakeBridge();
    bridge.methods["session/list"] = () => ({
      sessions: [
        { id: "s_p", title: "父会话", workdir: "/w", model: "m", createdAt: 1, updatedAt: 5, turnCount: 1 },
        { id: "s_c", title: "子会话", workdir: "/w", model: "m", createdAt: 2, updatedAt: 6, turnCount: 1, parentId: "s_p" },
      ],
    });
    bridge.methods["session/rename"] = (p) => ({ sessionId: p.sessionId, title: p.title });
    bridge.methods["session/archive"] = (p) => ({ sessions: [p.sessionId] });
    bridge.methods["session/delete"] = (p) => ({ deleted: [p.sessionId, "s_c"] });
    const { root } = await mount(bridge);
    const parent = Array.from(root.querySelectorAll(".tree > li")).find((li) => li.textContent!.includes("父会话"))!;
    expect(parent.querySelector("ul")!.textContent).toContain("子会话");
    await act(async () => void parent.querySelector<HTMLButtonElement>(`button[aria-label="${T.rename} 父会话"]`)!.click());
    await flush();
    const input = root.querySelector<HTMLInputElement>(".rename input")!;
    await type(input, "新名字");
    await act(async () => void input.form!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await flush();
    expect(bridge.rpcCalls("session/rename")[0]!.params).toEqual({ sessionId: "s_p", title: "新名字" });
    await act(async () => void root.querySelector<HTMLButtonElement>(`button[aria-label="${T.archive} 父会话"]`)!.click());
    await flush();
    expect(bridge.rpcCalls("session/archive")[0]!.params).toEqual({ sessionId: "s_p", archived: true });
    await act(async () => void root.querySelector<HTMLButtonElement>(`button[aria-label="${T.delete} 父会话"]`)!.click());
    await answerDialog(root);
    await flush();
    expect(bridge.rpcCalls("session/delete")[0]!.params).toEqual({ sessionId: "s_p" });
    render(null, root);
  });
});

describe("files, git, preferences and usage", () => {
  it("browses the workspace, previews a file and shows a failed panel in place", async () => {
    const bridge = new FakeBridge();
    bridge.methods["files/browse"] = (p) => ({
      root: "/w", truncated: false,
      entries: p.path === "src"
        ? [{ name: "a.ts", path: "src/a.ts", absolutePath: "/w/src/a.ts", directory: false }]
        : [{ name: "src", path: "src", absolutePath: "/w/src", directory: true }],
    });
    bridge.methods["files/preview"] = (p) => ({ path: `/w/${p.path}`, content: "export const a = 1;", version: "v1" });
    const { app, root } = await mount(bridge);
    await act(() => app.openSession(SID));
    await act(async () => void button(root, T.files).click());
    await flush();
    await act(async () => void button(root, "src").click());
    await flush();
    await act(async () => void button(root, "a.ts").click());
    await flush();
    expect(bridge.rpcCalls("files/browse").map((c) => c.params.path)).toEqual(["", "src"]);
    expect(root.querySelector(".preview")!.textContent).toContain("export const a = 1;");
    // The git review is a shell command this shell may not have: the panel says so itself.
    await act(async () => void button(root, T.git).click());
    await flush();
    expect(root.querySelector(".panel")!.textContent).toContain("unexpected command desktop_workspace_git");
    expect(root.querySelectorAll(".toast")).toHaveLength(0);
    render(null, root);
  });

  it("saves a preference as a patch and charts the usage of a period", async () => {
    const bridge = new FakeBridge();
    const patches: unknown[] = [];
    // The host answers the whole stored preferences, each patch laid over the earlier ones.
    let stored: Record<string, unknown> = { profile: "on-write", sandboxCommands: true, language: "zh-CN" };
    bridge.commands["desktop_preferences"] = (a) => (a.patch && patches.push(a.patch), (stored = { ...stored, ...(a.patch ?? {}) }));
    bridge.methods["usage/summary"] = (p) => ({
      firstAt: 1, totals: { input: 10, output: 5, total: 15, modelCalls: 2, modelFailed: 0, toolCalls: 1, toolFailed: 0, sessions: 1 },
      models: [{ model: "m", input: 10, output: 5, calls: 2, failed: 0 }], tools: [], skills: [],
      sessions: [{ sessionId: SID, title: `会话${p.days}`, total: 15, calls: 2 }],
    });
    const { app, root } = await mount(bridge);
    await act(() => void (app.view.value = "preferences"));
    const always = Array.from(root.querySelectorAll("label")).find((l) => l.querySelector(".profile-name")?.textContent === T.profileAlways)!.querySelector("input")!;
    await act(async () => void always.click());
    await flush();
    expect(patches).toEqual([{ profile: "always" }]);
    expect(root.querySelector(".policy")).toBeNull();
    // Browser control has one switch, with its back end beside it: on, the built-in windows
    // chosen, then off again.
    const browser = () => root.querySelector<HTMLInputElement>("section.browser-bridge input.bridge-on")!;
    const backend = () => root.querySelector<HTMLSelectElement>("section.browser-bridge select.bridge-backend")!;
    const browserSwitches = Array.from(root.querySelectorAll("label.check")).filter(
      (l) => l.querySelector("input[type=checkbox]") && /浏览器|browser/i.test(l.textContent ?? ""),
    );
    expect(browserSwitches).toEqual([browser().closest("label")]);
    expect(browser().checked).toBe(false);
    expect(backend().disabled).toBe(true);
    await act(async () => void browser().click());
    await flush();
    expect(browser().checked).toBe(true);
    expect(backend().disabled).toBe(false);
    backend().value = "builtin";
    await act(async () => void backend().dispatchEvent(new Event("change")));
    await flush();
    await act(async () => void browser().click());
    await flush();
    expect(patches.slice(1)).toEqual([{ browser: true }, { browserBackend: "builtin" }, { browser: false }]);
    expect(root.textContent).not.toContain("让 AI 使用内置浏览器");
    await act(() => void (app.view.value = "usage"));
    await flush();
    expect(bridge.rpcCalls("usage/summary")[0]!.params).toEqual({ days: 30 });
    await act(async () => void button(root, T.days(7)).click());
    await flush();
    expect(bridge.rpcCalls("usage/summary")[1]!.params).toEqual({ days: 7 });
    expect(root.textContent).toContain("会话7");
    expect(root.querySelector(".chart")).not.toBeNull();
    render(null, root);
  });
});

describe("a page reloaded during a turn", () => {
  it("shows the running turn from the work view and lets go when nothing runs there", async () => {
    const bridge = new FakeBridge();
    bridge.methods["session/work"] = () => ({
      sessionId: SID, goal: null, queuedRequestIds: [],
      pending: [{ requestId: "r1", turnId: "t_live", state: "running", createdAt: 1, payload: { text: "进行中" } }],
    });
    bridge.methods["session/history"] = () => ({ items: [{ id: "u1", kind: "userMessage", text: "进行中" }] });
    const { app, root } = await mount(bridge);
    await act(() => app.openSession(SID));
    expect(root.querySelector(".msg.user")!.textContent).toContain("进行中");
    expect(root.querySelector(".composer .stop")).not.toBeNull();
    bridge.methods["turn/interrupt"] = () => ({ interrupted: false });
    await act(async () => void root.querySelector<HTMLButtonElement>(".composer .stop")!.click());
    await flush();
    expect(bridge.rpcCalls("turn/interrupt")[0]!.params).toEqual({ sessionId: SID, turnId: "t_live" });
    expect(root.querySelector(".composer .stop")).toBeNull();
    render(null, root);
  });
});
