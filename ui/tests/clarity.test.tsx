import { render } from "preact";
import { act } from "preact/test-utils";
import { T } from "../src/texts";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const SID = "s_1";

async function mount(bridge = new FakeBridge()) {
  bridge.methods["session/list"] ??= () => ({ sessions: [{ id: SID, title: "会话一", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
  const { app, root } = await mountApp(bridge);
  return { bridge, app, root };
}

function button(root: Element, text: string) {
  const b = Array.from(root.querySelectorAll("button")).find((x) => x.textContent?.trim() === text || x.getAttribute("aria-label") === text);
  if (!b) throw new Error(`no button ${text}`);
  return b as HTMLButtonElement;
}

/** A preferences command that keeps what was patched, as the host does. */
function keepPreferences(bridge: FakeBridge, initial: Record<string, unknown>) {
  let saved = { ...initial };
  const patches: unknown[] = [];
  bridge.commands["desktop_preferences"] = (a) => {
    if (a.patch) {
      patches.push(a.patch);
      saved = { ...saved, ...a.patch };
    }
    return saved;
  };
  return patches;
}

describe("approval profiles", () => {
  it("explains each profile where it is chosen, and shows a missing profile as the automatic one the host applies", async () => {
    const bridge = new FakeBridge();
    keepPreferences(bridge, { language: "zh-CN" });
    const { app, root } = await mount(bridge);
    await act(() => void (app.view.value = "preferences"));
    const rows = Array.from(root.querySelectorAll(".profiles label"));
    expect(rows.map((r) => r.querySelector(".profile-name")!.textContent)).toEqual([T.profileAuto, T.profileOnWrite, T.profileAlways, T.profileBypass]);
    expect(rows.map((r) => r.querySelector(".profile-hint")!.textContent)).toEqual([T.profileAutoHint, T.profileOnWriteHint, T.profileAlwaysHint, T.profileBypassHint]);
    // The hint under "ask on write" says that workspace writes go ahead without a card.
    expect(T.profileOnWriteHint).toContain("工作区内的写入不询问");
    for (const r of rows) {
      const input = r.querySelector("input")!;
      expect(document.getElementById(input.getAttribute("aria-describedby")!)!.textContent).toBe(r.querySelector(".profile-hint")!.textContent);
    }
    const checked = rows.find((r) => r.querySelector<HTMLInputElement>("input")!.checked)!;
    expect(checked.querySelector(".profile-name")!.textContent).toBe(T.profileAuto);
    render(null, root);
  });

  it("opens the choice from the composer's chip and saves the chosen profile", async () => {
    const bridge = new FakeBridge();
    const patches = keepPreferences(bridge, { language: "zh-CN", profile: "on-write" });
    const { app, root } = await mount(bridge);
    await act(() => app.openSession(SID));
    const chip = root.querySelector<HTMLButtonElement>(".composer button.policy")!;
    expect(chip.textContent).toBe(T.profileOnWrite);
    expect(chip.getAttribute("aria-expanded")).toBe("false");
    await act(async () => void chip.click());
    const pop = root.querySelector(".profile-pop")!;
    expect(pop).not.toBeNull();
    expect(pop.textContent).toContain(T.profileOnWriteHint);
    expect(document.activeElement).toBe(pop.querySelector("input[value=on-write]"));
    // Enter on a choice does not send what is in the message box.
    const ta = root.querySelector<HTMLTextAreaElement>("#composer-text")!;
    await act(() => {
      ta.value = "草稿";
      ta.dispatchEvent(new Event("input", { bubbles: true }));
    });
    const enter = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true });
    await act(async () => void pop.querySelector("input[value=on-write]")!.dispatchEvent(enter));
    expect(enter.defaultPrevented).toBe(true);
    expect(bridge.rpcCalls("turn/start")).toHaveLength(0);
    await act(async () => void pop.querySelector<HTMLInputElement>("input[value=always]")!.click());
    await flush();
    expect(patches).toEqual([{ profile: "always" }]);
    expect(root.querySelector(".profile-pop")).toBeNull();
    expect(root.querySelector(".composer button.policy")!.textContent).toBe(T.profileAlways);
    // Esc closes the choice without stopping anything.
    await act(async () => void root.querySelector<HTMLButtonElement>(".composer button.policy")!.click());
    await act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    expect(root.querySelector(".profile-pop")).toBeNull();
    render(null, root);
  });
});

describe("the changes view", () => {
  it("diffs a change with removed and added lines and their counts", async () => {
    const { lineDiff } = await import("../src/state/lineDiff");
    const cases: [string, string, string, number, number][] = [
      // before, after, ops, added, removed
      ["原来的内容\n第二行\n", "模型写的内容\n", "--+", 1, 2],
      ["a\nb\nc\n", "a\nx\nc\n", " -+ ", 1, 1],
      ["a\nb\n", "a\nb\nc\n", "  +", 1, 0],
      ["", "新\n行\n", "++", 2, 0],
      ["a\nb\nc\n", "", "---", 0, 3],
      ["a\nb", "a\nb\n", "  ", 0, 0],
      ["x\na\nb\nc\n", "a\nb\nc\ny\n", "-   +", 1, 1],
    ];
    for (const [before, after, ops, added, removed] of cases) {
      const d = lineDiff(before, after);
      expect([d.lines.map((l) => l.op).join(""), d.added, d.removed], JSON.stringify([before, after])).toEqual([ops, added, removed]);
    }
    // The script is a shortest one: kept lines are a longest common subsequence.
    let seed = 7;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const lcs = (a: string[], b: string[]) => {
      const dp = Array.from({ length: a.length + 1 }, () => new Array<number>(b.length + 1).fill(0));
      for (let i = a.length - 1; i >= 0; i--) for (let j = b.length - 1; j >= 0; j--) dp[i]![j] = a[i] === b[j] ? dp[i + 1]![j + 1]! + 1 : Math.max(dp[i + 1]![j]!, dp[i]![j + 1]!);
      return dp[0]![0]!;
    };
    for (let t = 0; t < 500; t++) {
      const r = () => Array.from({ length: Math.floor(rnd() * 9) }, () => "abc"[Math.floor(rnd() * 3)]!);
      const a = r();
      const b = r();
      const d = lineDiff(a.map((x) => x + "\n").join(""), b.map((x) => x + "\n").join(""));
      expect(d.lines.filter((l) => l.op !== "+").map((l) => l.text)).toEqual(a);
      expect(d.lines.filter((l) => l.op !== "-").map((l) => l.text)).toEqual(b);
      expect(d.removed).toBe(a.length - lcs(a, b));
    }
  });

  it("shows a full rewrite as its removed and added lines, and folds long unchanged runs", async () => {
    const bridge = new FakeBridge();
    const long = Array.from({ length: 30 }, (_, i) => `行${i}`);
    const edited = [...long];
    edited[15] = "改过的行";
    bridge.methods["changes/list"] = () => [
      { id: "c1", path: "/w/notes.txt", turnId: "t1", before: "原来的内容\n第二行\n", after: "模型写的内容\n", existed: true, mode: 420, state: "applied", createdAt: 1, conflict: false },
      { id: "c2", path: "/w/long.txt", turnId: "t1", before: long.join("\n") + "\n", after: edited.join("\n") + "\n", existed: true, mode: 420, state: "applied", createdAt: 2, conflict: false },
      { id: "c3", path: "/w/new.txt", turnId: "t1", before: "", after: "一\n二\n", existed: false, mode: 420, state: "applied", createdAt: 3, conflict: false },
    ];
    const { app, root } = await mount(bridge);
    await act(() => app.openSession(SID));
    await act(async () => void button(root, T.changes).click());
    await flush();
    const rows = Array.from(root.querySelectorAll(".changes .change"));
    const row = (name: string) => rows.find((r) => r.querySelector(".path")!.textContent === name)!;
    const notes = row("notes.txt");
    expect(notes.querySelector(".counts")!.textContent).toBe("+1 −2");
    expect(Array.from(notes.querySelectorAll(".diff .del")).map((l) => l.textContent)).toEqual(["-原来的内容", "-第二行"]);
    expect(Array.from(notes.querySelectorAll(".diff .add")).map((l) => l.textContent)).toEqual(["+模型写的内容"]);
    const longRow = row("long.txt");
    expect(longRow.querySelector(".counts")!.textContent).toBe("+1 −1");
    expect(longRow.querySelectorAll(".diff .ctx")).toHaveLength(6);
    expect(Array.from(longRow.querySelectorAll(".diff .hunk")).map((h) => h.textContent)).toEqual([T.unchangedLines(12), T.unchangedLines(11)]);
    const added = row("new.txt");
    expect(added.querySelector(".counts")!.textContent).toBe("+2 −0");
    expect(added.textContent).toContain(T.newFile);
    render(null, root);
  });
});

describe("failures that say what to do", () => {
  const service = { id: 7, name: "本地", type: "openai-compatible", baseUrl: "http://127.0.0.1:9/v1", apiKeySet: true, apiKeyOptional: false, apiProtocol: "chat-completions", enabled: true, models: ["m-a"] };

  it("explains a missing model and opens the model-service settings from the message", async () => {
    const bridge = new FakeBridge();
    bridge.methods["session/list"] = () => ({ sessions: [] });
    bridge.methods["provider/list"] = () => ({ providers: [service] });
    bridge.methods["session/start"] = () => {
      throw new Error("invalid model configuration");
    };
    const { app, root } = await mount(bridge);
    const ta = root.querySelector<HTMLTextAreaElement>("#composer-text")!;
    await act(() => {
      ta.value = "你好";
      ta.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => void ta.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true })));
    await flush();
    const toast = root.querySelector(".toast")!;
    expect(toast.textContent).not.toContain("invalid model configuration");
    expect(toast.textContent).toContain(T.noModel);
    expect(toast.textContent).toContain(T.noModelCause);
    await act(async () => void button(toast, T.openProviders).click());
    expect(app.view.value).toBe("providers");
    expect(root.querySelector(".toast")).toBeNull();
    render(null, root);
  });

  it("names the address and the cause when the model list cannot be fetched", async () => {
    const bridge = new FakeBridge();
    bridge.methods["provider/list"] = () => ({ providers: [service] });
    const answers: (() => unknown)[] = [
      () => { throw new Error("拉取模型清单失败"); },
      () => { throw new Error("拉取模型清单失败（HTTP 401）"); },
      () => ({ models: ["m-a"], capabilities: {}, provider: service }),
    ];
    bridge.methods["provider/models"] = () => answers.shift()!();
    const { app, root } = await mount(bridge);
    await act(() => void (app.view.value = "providers"));
    await flush();
    await act(async () => void button(root, T.fetchModels).click());
    await flush();
    const alert = () => root.querySelector("form.form [role=alert]");
    expect(alert()!.textContent).toBe("拉取模型清单失败" + T.listUnreachable("本地（http://127.0.0.1:9/v1）"));
    await act(async () => void button(root, T.fetchModels).click());
    await flush();
    expect(alert()!.textContent).toBe("拉取模型清单失败（HTTP 401）" + T.listRefusedKey);
    await act(async () => void button(root, T.fetchModels).click());
    await flush();
    expect(alert()).toBeNull();
    expect(root.querySelectorAll(".toast")).toHaveLength(0);
    render(null, root);
  });

  it("keeps one retry notice that updates, and ends a refused connection with the address and the way to settings", async () => {
    const bridge = new FakeBridge();
    bridge.methods["provider/list"] = () => ({ providers: [service] });
    const { app, root } = await mount(bridge);
    await act(() => app.openSession(SID));
    const notice = (n: number, s: number) => ({ id: `notice_${n}`, kind: "notice", text: `模型请求暂时失败，将在 ${s} 秒后重试（${n}/4）。` });
    await act(() => bridge.notify("turn/started", { sessionId: SID, turnId: "t1" }));
    // Each attempt is a failed model call followed by the notice of the next retry.
    const attempt = (n: number) => ({ id: `llm_${n}`, kind: "llm", model: "m", round: 1, seq: n, toolFailed: true, durationMs: 0 });
    for (const [n, s] of [[1, 1], [2, 2], [3, 4], [4, 8]] as const) {
      await act(() => bridge.notify("item/completed", { sessionId: SID, turnId: "t1", item: attempt(n) }));
      await act(() => bridge.notify("item/completed", { sessionId: SID, turnId: "t1", item: notice(n, s) }));
      const shown = root.querySelectorAll(".notice.retry");
      expect(shown).toHaveLength(1);
      expect(shown[0]!.textContent).toContain(notice(n, s).text);
      expect(shown[0]!.textContent).toContain("http://127.0.0.1:9/v1");
    }
    await act(() => bridge.notify("turn/completed", { sessionId: SID, turnId: "t1", error: "连接模型服务失败" }));
    await flush();
    const end = root.querySelector(".notice.error")!;
    expect(end.textContent).toContain("连接模型服务失败");
    expect(end.textContent).toContain(T.connectFailedCause("本地（http://127.0.0.1:9/v1）"));
    await act(async () => void button(end, T.openProviders).click());
    expect(app.view.value).toBe("providers");
    // Stored history collapses the same way.
    app.transcript("s_2").load([{ id: "u", kind: "userMessage", text: "x" }, attempt(1), notice(1, 1), attempt(2), notice(2, 2), { id: "a", kind: "agentMessage", text: "y" }, notice(3, 4)] as never);
    expect(app.transcript("s_2").ids.value).toEqual(["u", "llm_1", "llm_2", "notice_2", "a", "notice_3"]);
    render(null, root);
  });
});

describe("the retry notice", () => {
  it.each([
    ["fails", { error: "连接模型服务失败" }],
    ["is answered", {}],
    ["is stopped", { error: "已中断" }],
  ])("goes when the turn %s: no retry is coming any more", async (_how, end) => {
    const bridge = new FakeBridge();
    const { app, root } = await mount(bridge);
    await act(() => app.openSession(SID));
    await act(() => bridge.notify("turn/started", { sessionId: SID, turnId: "t1" }));
    await act(() => bridge.notify("item/completed", { sessionId: SID, turnId: "t1", item: { id: "llm_1", kind: "llm", model: "m", round: 1, seq: 1, toolFailed: true, durationMs: 0 } }));
    await act(() => bridge.notify("item/completed", { sessionId: SID, turnId: "t1", item: { id: "notice_1", kind: "notice", text: "模型请求暂时失败，将在 8 秒后重试（4/4）。" } }));
    expect(root.querySelectorAll(".notice.retry")).toHaveLength(1);
    await act(() => bridge.notify("turn/completed", { sessionId: SID, turnId: "t1", ...end }));
    await flush();
    expect(root.querySelectorAll(".notice.retry")).toHaveLength(0);
    expect(app.transcript(SID).ids.value).not.toContain("notice_1");
    // The failed model call stays, as the record of what was tried.
    expect(app.transcript(SID).ids.value).toContain("llm_1");
    render(null, root);
  });
});

describe("interface language", () => {
  it("shows the language in force and the page's texts follow it", async () => {
    const bridge = new FakeBridge();
    // Nothing saved: the host tells the agent the user's language is English.
    const patches = keepPreferences(bridge, { profile: "on-write" });
    const { app, root } = await mount(bridge);
    await act(() => app.openSession(SID));
    const texts = () => ({
      send: root.querySelector<HTMLButtonElement>(".composer button[type=submit]")!.textContent,
      placeholder: root.querySelector<HTMLTextAreaElement>("#composer-text")!.placeholder,
      newSession: !!Array.from(root.querySelectorAll("button")).find((b) => b.textContent?.trim() === T.newSession),
      rail: root.querySelector("nav.rail")!.getAttribute("aria-label"),
      chip: root.querySelector(".composer button.policy")!.textContent,
      changes: Array.from(root.querySelectorAll(".panel-toggles button")).map((b) => b.textContent),
    });
    expect(texts()).toEqual({
      send: "Send", placeholder: "Type a message; Enter sends, Shift+Enter adds a line", newSession: true, rail: "Navigation", chip: "Ask on write",
      changes: ["File changes", "Files", "Git review", "Commands"],
    });
    expect(document.documentElement.lang).toBe("en");
    await act(() => void (app.view.value = "preferences"));
    const select = () => Array.from(root.querySelectorAll("select")).find((s) => s.querySelector("option[value=zh-CN]"))!;
    expect(select().value).toBe("en");
    expect(root.querySelector(".settings h2")!.textContent).toBe("Preferences");
    expect(root.querySelector(".profiles legend")!.textContent).toBe("Approvals");
    // Choosing Chinese saves it and the page turns Chinese, with its texts as they always were.
    await act(async () => {
      select().value = "zh-CN";
      select().dispatchEvent(new Event("change", { bubbles: true }));
    });
    await flush();
    expect(patches).toEqual([{ language: "zh-CN" }]);
    expect(select().value).toBe("zh-CN");
    expect(root.querySelector(".settings h2")!.textContent).toBe("偏好设置");
    expect(root.querySelector(".profiles legend")!.textContent).toBe("审批方式");
    expect(document.documentElement.lang).toBe("zh-CN");
    await act(() => void (app.view.value = "chat"));
    expect(texts()).toEqual({
      send: "发送", placeholder: "输入消息，Enter 发送，Shift+Enter 换行", newSession: true, rail: "导航", chip: "写入时询问",
      changes: ["文件更改", "文件", "Git 审阅", "命令"],
    });
    // And back to English.
    await act(() => app.saveSettings({ language: "en" }));
    expect(root.querySelector(".composer button[type=submit]")!.textContent).toBe("Send");
    render(null, root);
  });

  it("reads any language other than exactly zh-CN as English, as the host does", async () => {
    const { followLanguageSetting, language } = await import("../src/texts");
    for (const [setting, shown] of [["zh-CN", "zh"], ["zh-cn", "en"], ["zh", "en"], ["en", "en"], [undefined, "en"], [7, "en"]] as const) {
      followLanguageSetting(setting);
      expect(language.value, String(setting)).toBe(shown);
    }
    followLanguageSetting("zh-CN");
  });
});

describe("the model-service form", () => {
  it("keeps every field when several are filled before the page renders again", async () => {
    const bridge = new FakeBridge();
    bridge.methods["provider/create"] = (p) => ({ id: 3, apiKeySet: true, apiKeyOptional: false, ...p });
    const { app, root } = await mount(bridge);
    await act(() => void (app.view.value = "providers"));
    await act(async () => void button(root, T.addProvider).click());
    const form = root.querySelector("form.form")!;
    // One burst of input events, as autofill or a quick script gives them.
    await act(() => {
      const fill = (el: HTMLInputElement | HTMLTextAreaElement, v: string) => {
        el.value = v;
        el.dispatchEvent(new Event("input", { bubbles: true }));
      };
      fill(form.querySelector("input")!, "本地");
      fill(form.querySelector("input[type=url]")!, "http://127.0.0.1:9/v1");
      fill(form.querySelector("input[type=password]")!, "sk-test");
      fill(form.querySelector("textarea")!, "m");
    });
    await act(async () => void form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await flush();
    expect(bridge.rpcCalls("provider/create")[0]!.params).toMatchObject({ name: "本地", baseUrl: "http://127.0.0.1:9/v1", apiKey: "sk-test", models: ["m"] });
    render(null, root);
  });
});

// A change's file that the desktop could not open or show: the panel says what failed and why
// in the window's language, and offers the file's path to copy; another failure is a toast.
describe("a change's file that would not open", () => {
  const PATH = "/w/proj/notes.md";
  it.each([
    ["open", "zh-CN", "无法打开文件：这台电脑没有设置打开这类文件的应用。文件在 /w/proj/notes.md", () => `${T.fileNotOpened("notes.md")}这台电脑没有设置打开这类文件的应用`],
    ["show", "en", "无法在文件管理器中显示文件：这台电脑没有可以打开文件夹的文件管理器。文件在 /w/proj/notes.md",
      () => `${T.fileNotShown("notes.md")}this computer has no file manager that opens folders`],
    ["open", "en", "无法打开文件：Failed to launch “gedit”。文件在 /w/proj/notes.md", () => `${T.fileNotOpened("notes.md")}Failed to launch “gedit”`],
  ] as const)("%s in %s says what failed and offers the path to copy", async (action, language, answer, said) => {
    const bridge = new FakeBridge();
    keepPreferences(bridge, { language });
    bridge.methods["changes/list"] = () => [
      { id: "c1", path: PATH, turnId: "t1", before: "", after: "# 笔记\n", existed: false, mode: 420, state: "applied", createdAt: 1, conflict: false },
    ];
    bridge.commands["desktop_workspace_open"] = () => {
      throw new Error(answer);
    };
    const written: string[] = [];
    Object.defineProperty(navigator, "clipboard", { value: { writeText: async (t: string) => void written.push(t) }, configurable: true });
    const { app, root } = await mount(bridge);
    await act(() => app.openSession(SID));
    await act(async () => void button(root, T.changes).click());
    await flush();
    await act(async () => void button(root, `${action === "open" ? T.openFile : T.revealFile} notes.md`).click());
    await flush();
    expect(bridge.calls.find((c) => c.command === "desktop_workspace_open")!.args).toEqual({ sessionId: SID, path: PATH, reveal: action === "show" });
    const box = root.querySelector(".change .not-opened")!;
    expect(box.getAttribute("role")).toBe("alert");
    expect(box.querySelector("p")!.textContent).toBe(said());
    expect(box.querySelector("code.path")!.textContent).toBe(PATH);
    expect(box.textContent).not.toContain("GDBus");
    expect(root.querySelector(".toast.failure")).toBeNull();
    await act(async () => void button(root, T.copyPath).click());
    await flush();
    expect(written).toEqual([PATH]);
    render(null, root);
  });

  it("tells any other refusal as a failure of its own", async () => {
    const bridge = new FakeBridge();
    keepPreferences(bridge, { language: "zh-CN" });
    bridge.methods["changes/list"] = () => [
      { id: "c1", path: "/w/a.md", turnId: "t1", before: "", after: "a\n", existed: false, mode: 420, state: "applied", createdAt: 1, conflict: false },
    ];
    bridge.commands["desktop_workspace_open"] = () => {
      throw new Error("请先设置可访问的会话工作区。");
    };
    const { app, root } = await mount(bridge);
    await act(() => app.openSession(SID));
    await act(async () => void button(root, T.changes).click());
    await flush();
    await act(async () => void button(root, `${T.openFile} a.md`).click());
    await flush();
    expect(root.querySelector(".not-opened")).toBeNull();
    expect(root.querySelector(".toast.failure")!.textContent).toContain("请先设置可访问的会话工作区。");
    render(null, root);
  });
});
