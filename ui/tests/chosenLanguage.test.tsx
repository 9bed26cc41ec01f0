// What the page shows follows the chosen language: the server's texts that come with their
// key and values are made from the key, while what a tool read, the model wrote or a row
// stored before keys holds is shown as it came; the service types, protocols and search
// providers go by their names; forms say in the page's own words what a field lacks.
import { render } from "preact";
import { act } from "preact/test-utils";
import { followLanguageSetting, shownText, T } from "../src/texts";
import { button, flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const SID = "s_1";

function session(bridge: FakeBridge, items: unknown[], language: "en" | "zh-CN") {
  bridge.commands["desktop_preferences"] = () => ({ profile: "always", language });
  bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: "t", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
  bridge.methods["session/history"] = () => ({ items });
}

afterEach(() => followLanguageSetting("zh-CN"));

describe("the server's texts with their keys", () => {
  it.each([
    ["a fixed text", "无法读取文件信息", "无法读取文件信息", [], "Cannot read the file's details"],
    ["values shown as they are", "已写入 /w/a.md（5 字节）", "已写入 {}（{} 字节）", ["/w/a.md", "5"], "Wrote /w/a.md (5 bytes)"],
    ["a text inside another", "错误：用户拒绝了这次操作", "错误：{}", [{ key: "用户拒绝了这次操作" }], "Error: The user declined this action"],
    ["a value that is no text of the server's", "错误：用户拒绝了这次操作", "错误：{}", ["用户拒绝了这次操作"], "Error: 用户拒绝了这次操作"],
    ["a key the table lacks, explained as the table can", "陌生：邮件已发送。", "陌生：{}", [{ key: "邮件已发送。" }], "陌生：The message was sent."],
    ["a text followed by the server's notes", "out\n命令超过 1 秒，已终止", "{}{}", ["out", { key: "\n命令超过 {} 秒，已终止", args: ["1"] }], "out\nThe command ran over 1 s and was ended"],
    ["a list joined by the server's piece", "用户选了：B、A", "用户选了：{}", [{ key: "{}、{}", args: ["B", "A"] }], "The user chose: B, A"],
    ["values that are not what the server sends", "原文", "错误：{}", [{ nokey: 1 }], "原文"],
    ["no key", "无法读取文件信息", undefined, undefined, "无法读取文件信息"],
  ])("%s", (_, text, key, args, english) => {
    followLanguageSetting("en");
    expect(shownText(text, key, args)).toBe(english);
    followLanguageSetting("zh-CN");
    expect(shownText(text, key, args)).toBe(text);
  });

  it("keeps the model's words and shows the risk the server found in the chosen language", async () => {
    followLanguageSetting("en");
    const bridge = new FakeBridge();
    session(bridge, [], "en");
    const { app, root } = await mountApp(bridge, SID);
    await act(async () => {
      app.approvals.value = [{
        id: "a1", sessionId: SID, turnId: "t", kind: "exec", title: "执行命令", detail: "rm -f x", cwd: "/w",
        reason: "清理（此类命令可能修改系统、删除文件或向外部发送数据）", reasonKey: "{}（{}）",
        reasonArgs: ["清理", { key: "此类命令可能修改系统、删除文件或向外部发送数据" }],
      }];
    });
    await flush();
    expect(root.querySelector(".card.approval")?.textContent).toContain("清理 (Commands like this may change the system, delete files or send data out)");
    render(null, root);
  });
});

describe("tool items", () => {
  const items = [
    { id: "u", kind: "userMessage", text: "go" },
    { id: "t1", kind: "toolCall", callId: "c1", toolName: "write_file", toolArgs: "{}", toolResult: "已写入 /w/a.md（5 字节）", toolResultKey: "已写入 {}（{} 字节）", toolResultArgs: ["/w/a.md", "5"], summary: "a.md" },
    // What a tool read is shown as it is, even where it reads like one of the server's texts.
    { id: "t2", kind: "toolCall", callId: "c2", toolName: "read_file", toolArgs: "{}", toolResult: "用户拒绝了这次操作", summary: "notes.md" },
    { id: "t3", kind: "toolCall", callId: "c3", toolName: "spawn_agent", toolArgs: "{}", toolResult: "{}", summary: "开子 agent scout：看看", summaryKey: "开子 agent {}：{}", summaryArgs: ["scout", "看看"] },
    // A row stored before keys: as it came.
    { id: "t4", kind: "toolCall", callId: "c4", toolName: "write_file", toolArgs: "{}", toolResult: "错误：用户拒绝了这次操作", toolFailed: true, summary: "b.md" },
  ];

  it.each([
    ["en", ["Wrote /w/a.md (5 bytes)", "用户拒绝了这次操作", "{}", "错误：用户拒绝了这次操作"], ["a.md", "notes.md", "Start sub-agent scout: 看看", "b.md"]],
    ["zh-CN", ["已写入 /w/a.md（5 字节）", "用户拒绝了这次操作", "{}", "错误：用户拒绝了这次操作"], ["a.md", "notes.md", "开子 agent scout：看看", "b.md"]],
  ] as const)("in %s show the server's own texts in the language, everything else as it came", async (language, outputs, summaries) => {
    followLanguageSetting(language);
    const bridge = new FakeBridge();
    session(bridge, items, language);
    const { root } = await mountApp(bridge, SID);
    await flush();
    const folds = [...root.querySelectorAll(".fold.tool")];
    expect(folds.map((f) => f.querySelectorAll("pre")[1]?.textContent)).toEqual(outputs);
    expect(folds.map((f) => f.querySelector(".tool-summary")?.textContent)).toEqual(summaries);
    render(null, root);
  });
});

// The page in `language` with the form of a new model service open.
async function newServiceForm(language: "en" | "zh-CN") {
  followLanguageSetting(language);
  const bridge = new FakeBridge();
  bridge.commands["desktop_preferences"] = () => ({ language });
  const { app, root } = await mountApp(bridge);
  await act(() => void (app.view.value = "providers"));
  await flush();
  await act(() => button(root, T.addProvider).click());
  await flush();
  return { bridge, root };
}

describe("names in place of ids", () => {
  it.each(["en", "zh-CN"] as const)("in %s the service types, protocols and transports are named", async (language) => {
    const { root } = await newServiceForm(language);
    const selects = [...root.querySelectorAll("form.form select")];
    const options = selects.flatMap((s) => [...s.querySelectorAll("option")].map((o) => o.textContent ?? ""));
    expect(options).toContain(T.providerTypes["openai-compatible"]);
    expect(options).toContain(T.providerTypes["local"]);
    expect(options).toContain("OpenAI Chat Completions");
    // No option is a bare id of lower-case words joined by hyphens.
    expect(options.filter((o) => /^[a-z]+(-[a-z]+)+$/.test(o))).toEqual([]);
    render(null, root);
  });
});

describe("the page's own check of a form", () => {
  it.each([
    ["en", "Fill in Name"],
    ["zh-CN", "请填写“名称”"],
  ] as const)("in %s names the empty field instead of the browser's bubble", async (language, message) => {
    const { bridge, root } = await newServiceForm(language);
    const form = root.querySelector<HTMLFormElement>("form.form")!;
    expect(form.noValidate).toBe(true);
    await act(async () => void form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await flush();
    expect(root.querySelector("form.form .form-error")?.textContent).toBe(message);
    const name = form.querySelector("input")!;
    expect(name.getAttribute("aria-invalid")).toBe("true");
    expect(document.activeElement).toBe(name);
    expect(bridge.rpcCalls("provider/create")).toEqual([]);
    render(null, root);
  });
});

describe("the server's fixed texts in the views", () => {
  it("in English names the skills' folder, the mount's failure, the goal's checkpoint and the usage", async () => {
    followLanguageSetting("en");
    const bridge = new FakeBridge();
    session(bridge, [], "en");
    bridge.methods["skills/list"] = () => [
      { id: "notes", dirName: "notes", dir: "/h/.agents/skills/notes", name: "notes", description: "Notes.", enabled: true, source: "通用", writable: true },
      { id: "p", dirName: "p", dir: "/h/p", name: "p", description: "P.", enabled: true, source: "插件 · Echo", writable: false },
    ];
    bridge.methods["mcp/read"] = () => ({ servers: [{ id: "f", label: "Files", transport: "stdio", enabled: true, command: "x", args: [], env: {} }] });
    bridge.methods["session/work"] = (p) => ({
      sessionId: p.sessionId, pending: [], queuedRequestIds: [],
      goal: { objective: "Ship", acceptance: "Shipped", status: "blocked", steps: [], evidence: "执行已到检查点，需要用户检查计划进展。", tokenBudget: 0, timeBudgetMs: 0, usageIncomplete: false, tokensUsed: 5, elapsedMs: 0, revision: 2 },
    });
    bridge.methods["usage/summary"] = () => ({
      totals: { total: 10, input: 6, output: 4, modelCalls: 2, modelFailed: 0, toolCalls: 3, toolFailed: 1, sessions: 1 },
      models: [], sessions: [], tools: [], days: [],
    });
    const { app, root } = await mountApp(bridge, SID);
    await flush();
    await act(() => root.querySelector<HTMLButtonElement>(".goal h3 button")!.click());
    await flush();
    expect(root.querySelector(".goal-card")?.textContent).toContain("The run reached a checkpoint; check the plan's progress.");
    expect(root.querySelector(".goal-card")?.textContent).toContain(" min");
    await act(() => void (app.view.value = "skills"));
    await flush();
    expect([...root.querySelectorAll(".skill-group h2")].map((h) => h.textContent)).toEqual(["General", "Plugin · Echo"]);
    await act(() => void (app.view.value = "preferences"));
    await flush();
    await act(() => bridge.notify("session/toolsUpdated", { sessionId: SID, tools: [], mcpStatus: { Files: "找不到 MCP 启动命令" } }));
    expect(root.querySelector(".mcp-server")?.textContent).toContain("The MCP server's command was not found");
    await act(() => void (app.view.value = "usage"));
    await flush();
    expect(root.querySelector(".stats")?.textContent).toContain("3 (1 failed)");
    render(null, root);
  });

  it("in Chinese writes Token and minutes as the Chinese texts do, and names Code Mode", async () => {
    followLanguageSetting("zh-CN");
    expect(T.tokenCount("12")).toBe("12 Token");
    expect(T.minutesShort).toBe("分钟");
    expect(T.codeMode).toContain("代码模式");
    expect([T.inputTokens, T.outputTokens, T.totalTokens, T.dailyTokens].join()).not.toMatch(/tokens/);
  });
});
