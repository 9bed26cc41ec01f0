// A scripted stand-in for the desktop shell, for looking at the page outside the real window:
// injected as `window.__TOVIRA__` before the page starts, it answers the page's commands
// with demo data and streams a scripted answer. The scene comes from the location hash:
// #view=chat|providers|usage|preferences|schedules|channels&panel=changes|files|git|commands&stream=1&cards=1
// &chatgpt=1&copilot=1&about=1&run=1
const params = new URLSearchParams(location.hash.slice(1));
const listeners = new Map<string, Set<(p: unknown) => void>>();
const emitTo = (event: string, payload: unknown) => listeners.get(event)?.forEach((l) => l(payload));
const emit = (frame: unknown) => emitTo("tovira://agent-event", frame);
const now = Date.now();
const SID = "s_demo";

const sessions = [
  { id: SID, title: "重构日志模块", workdir: "/home/me/tovira/logger", model: "gpt-6-sol", createdAt: now - 9e6, updatedAt: now - 1e3, turnCount: 4 },
  { id: "s_child", parentId: SID, title: "子任务：补充测试", workdir: "/home/me/tovira/logger", model: "gpt-6-sol", createdAt: now - 8e6, updatedAt: now - 2e3, turnCount: 1 },
  { id: "s_fork", title: "重构日志模块 (fork)", workdir: "/home/me/tovira/logger", model: "gpt-6-sol", createdAt: now - 7e6, updatedAt: now - 3e3, turnCount: 3 },
  { id: "s_2", title: "周报草稿", workdir: "/home/me/tovira", model: "claude", createdAt: now - 9e7, updatedAt: now - 5e6, turnCount: 2 },
  { id: "s_3", title: "数据清洗脚本 (pandas)", workdir: "/home/me/tovira/data", model: "qwen", createdAt: now - 9e8, updatedAt: now - 9e7, turnCount: 9 },
];

const answer = `好的，我把日志模块拆成了两层：

1. **格式化**：\`format_line\` 只负责拼接文本；
2. **输出**：\`Sink\` 决定写到哪里。

\`\`\`cpp
std::string format_line(Level level, std::string_view msg) {
  return std::format("[{}] {}", name(level), msg);
}
\`\`\`

| 文件 | 变化 |
|---|---|
| logger.cpp | +42 −17 |
| sink.hpp | 新文件 |

更多说明见 [文档](https://example.com/docs)。`;

const history = [
  { id: "u1", kind: "userMessage", text: "帮我把 logger.cpp 的格式化和输出拆开，顺便加上测试。", at: now - 6e5, images: [] },
  { id: "l1", kind: "llm", model: "gpt-6-sol", text: "先读文件，再决定拆分边界。", reasoningSummary: true },
  { id: "tc1", kind: "toolCall", toolName: "read_file", summary: "读取 src/logger.cpp", toolArgs: '{"path":"src/logger.cpp"}', toolResult: "#include \"logger.hpp\"\n\nvoid log(Level l, std::string_view m) {\n  std::fprintf(stderr, \"[%s] %.*s\\n\", name(l), (int)m.size(), m.data());\n}\n", toolFailed: false, durationMs: 12 },
  { id: "tc2", kind: "toolCall", toolName: "exec", summary: "运行 ctest -R logger", toolArgs: '{"command":"ctest -R logger"}', toolResult: "错误：1 个测试失败", toolFailed: true, durationMs: 2310 },
  { id: "n1", kind: "notice", text: "模型服务暂时不可用，3 秒后重试（第 1/5 次）" },
  { id: "a1", kind: "agentMessage", text: answer, at: now - 3e5 },
];

const providers = [
  { id: 1, name: "OpenAI", type: "openai", baseUrl: "", defaultBaseUrl: "https://api.openai.com/v1", apiKeySet: true, apiKeyOptional: false, apiProtocol: "chat-completions", enabled: true, models: ["gpt-6-sol", "gpt-6-luna"], capabilityOverrides: { "gpt-6-sol": { vision: "supported", tools: "supported", reasoning: "supported" } } },
  { id: 2, name: "本地 Ollama", type: "ollama", baseUrl: "http://127.0.0.1:11434/v1", apiKeySet: false, apiKeyOptional: true, apiProtocol: "chat-completions", enabled: true, models: ["qwen3:8b"] },
];

const work = {
  sessionId: SID, goal: null, queuedRequestIds: ["r2", "r3"],
  pending: [
    { requestId: "r1", turnId: "t_run", state: "running", createdAt: now, payload: { text: "继续" } },
    { requestId: "r2", turnId: "t_q1", state: "queued", createdAt: now, payload: { mode: "queue", text: "然后把 README 也更新一下" } },
    { requestId: "r3", turnId: "t_q2", state: "queued", createdAt: now, payload: { mode: "queue", text: "最后跑一遍全部测试" } },
  ],
};

const changes = [
  { id: "change_1", path: "/home/me/tovira/logger/src/logger.cpp", turnId: "t1", before: "a\n", after: "a\nb\nc\n", existed: true, mode: 420, state: "applied", createdAt: now - 2e5, conflict: false },
  { id: "change_2", path: "/home/me/tovira/logger/src/sink.hpp", turnId: "t1", before: "", after: "#pragma once\nstruct Sink {};\n", existed: false, mode: 420, state: "applied", createdAt: now - 1e5, conflict: true },
  { id: "change_3", path: "/home/me/tovira/logger/README.md", turnId: "t0", before: "x", after: "y", existed: true, mode: 420, state: "undone", createdAt: now - 5e5, conflict: false },
];

const usage = {
  firstAt: now - 30 * 864e5,
  totals: { input: 1843200, output: 402310, total: 2245510, modelCalls: 412, modelFailed: 3, toolCalls: 1290, toolFailed: 21, sessions: 17 },
  models: [
    { model: "gpt-6-sol", input: 1200000, output: 250000, calls: 240, failed: 1 },
    { model: "claude", input: 420000, output: 110000, calls: 120, failed: 2 },
    { model: "qwen3:8b", input: 223200, output: 42310, calls: 52, failed: 0 },
  ],
  tools: [{ tool: "read_file", source: "builtin", calls: 700, failed: 2, avgMs: 14 }, { tool: "exec", source: "builtin", calls: 320, failed: 19, avgMs: 2400 }],
  skills: [],
  days: Array.from({ length: 30 }, (_, i) => {
    const d = new Date(now - (29 - i) * 864e5);
    const day = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    const w = Math.round(40000 + 30000 * Math.sin(i / 3) + (i % 7 === 5 ? -35000 : 0));
    return { day, input: Math.max(0, w), output: Math.max(0, Math.round(w / 4)), modelCalls: 10, toolCalls: 30 };
  }),
  sessions: [{ sessionId: SID, title: "重构日志模块", total: 802300, calls: 120 }, { sessionId: "s_2", title: "周报草稿", total: 120000, calls: 14 }],
};

const stream = params.get("stream") === "1";
const cards = params.get("cards") === "1";

// A configuration card as the agent proposes it, and a phone attachment read.
const scheduleCard = {
  sessionId: SID, turnId: "t1", targetId: null, targetName: null, category: "schedule", categoryLabel: "定时任务",
  operation: "save", operationLabel: "保存配置", title: "应用配置",
  note: "定时任务仅在应用运行时执行。保存后可在设置中查看下一次运行时间。",
  fields: [
    { key: "name", label: "名称", value: "每日日志巡检", kind: "text", required: true },
    { key: "prompt", label: "任务内容", value: "检查昨天的错误日志并总结", kind: "text", required: true },
    { key: "kind", label: "运行频率", value: "weekdays", kind: "select", required: false, options: ["daily", "weekdays", "weekly", "interval", "once"] },
    { key: "time", label: "时间", value: "09:00", kind: "text", required: false },
    { key: "days", label: "星期", value: "[1,2,3,4,5]", kind: "json", required: false },
  ],
  expiresAt: now + 1_740_000,
};
const attachmentRead = { attachmentId: "att_5f2c", member: "reports/2026-12.xlsx", mode: "read", offset: 0, limit: 4000, sessionId: SID, turnId: "t1" };
const bench = params.get("bench") === "1";
const bigHistory = Array.from({ length: 10000 }, (_, i) =>
  i % 2 === 0
    ? { id: `bu${i}`, kind: "userMessage", text: `问题 ${i}：这一段怎么改？`, at: now }
    : { id: `ba${i}`, kind: "agentMessage", text: `第 ${i} 条回答，带 **粗体** 与 \`代码\`。\n\n\`\`\`js\nconst v = ${i};\n\`\`\``, at: now });

const methods: Record<string, (p: any) => unknown> = {
  "initialize": () => ({ version: "0.1.0", dataHome: "/home/me/.config/tovira/agent-home", tools: [] }),
  "session/list": () => ({ sessions }),
  "session/listArchived": () => ({ sessions: [] }),
  "session/history": () => ({ items: bench ? bigHistory : history }),
  "session/work": (p) => ({ ...(stream ? work : { ...work, pending: [] }), sessionId: p.sessionId, forkSourceId: p.sessionId === "s_fork" ? SID : "", forkItemId: "" }),
  "configuration/pending": () => [],
  "configuration/respond": () => ({ text: "已保存定时任务" }),
  // The sign-in waits for the browser; the preview never comes back.
  "provider/chatgpt/connect": () => new Promise(() => undefined),
  "provider/list": () => ({ providers }),
  "provider/copilot/connect": (p) => (p.phase === "begin" ? { deviceCode: "8F2D-41C7" } : p.phase === "finish" ? new Promise(() => undefined) : null),
  "schedule/list": () => schedules,
  "plugin/list": () => ({ plugins: channelPlugins }),
  "plugin/config": () => ({ fields: [{ key: "bot_token", type: "string", description: "从 BotFather 获取的机器人 Token", required: true, secret: true, isSet: true }] }),
  "channel/status": () => ({ channels: [{ pluginUuid: "tg", pluginName: "Telegram", channelId: "telegram", displayName: "Telegram", connectionId: "k1", connectionName: "家里的机器人", state: "running", attempts: 0, lastError: "" }] }),
  "channel/bindings": () => ({ bindings: channelChats }),
  "files/listAttachments": () => ({ attachments: [
    { id: "7d1c2c8e-0f6b-4a43-9a38-3b7f3d2c4e11", name: "Q3 report.pdf", size: 183204, sha256: "ab" },
    { id: "0b6f1a52-3c1d-4d8e-9a7b-2f4e5d6c7b8a", name: "trace-2026-12-27.log", size: 4210, sha256: "cd" },
  ], total: 2 }),
  "approval/pending": () => ({
    approvals: stream || cards ? [] : [{ id: "approval_demo", sessionId: SID, turnId: "t1", kind: "write", title: "写入 src/sink.hpp", detail: "+ #pragma once\n+ struct Sink {\n+   virtual void write(std::string_view) = 0;\n+ };", cwd: "/home/me/tovira/logger", scopePath: "/home/me/tovira/logger/src" }],
  }),
  "question/pending": () => ({ questions: [] }),
  "changes/list": () => changes,
  "files/browse": () => ({ root: "/home/me/tovira/logger", truncated: false, entries: [
    { name: "src", path: "src", absolutePath: "/home/me/tovira/logger/src", directory: true },
    { name: "tests", path: "tests", absolutePath: "/home/me/tovira/logger/tests", directory: true },
    { name: "CMakeLists.txt", path: "CMakeLists.txt", absolutePath: "/home/me/tovira/logger/CMakeLists.txt", directory: false },
    { name: "README.md", path: "README.md", absolutePath: "/home/me/tovira/logger/README.md", directory: false },
  ] }),
  "files/preview": (p) => ({ path: `/home/me/tovira/logger/${p.path}`, content: "cmake_minimum_required(VERSION 3.25)\nproject(logger CXX)\n", version: "v1" }),
  "usage/summary": () => usage,
  "turn/start": () => ({ turnId: "t_new" }),
  "turn/interrupt": () => ({ interrupted: true }),
  "approval/respond": () => ({ accepted: true }),
  "session/context": () => ({ model: "gpt-6-sol", window: 200000, estimatedTokens: 61234, lastInputTokens: 58000, compactions: 1, records: [] }),
  "session/search": (p) => ({ sessions: sessions.filter((s: { title: string }) => s.title.includes(p.keyword)) }),
  "session/search/cancel": () => ({ cancelled: true }),
  "session/fork": () => ({ sessionId: SID }),
  "memory/read": () => ({
    global: { path: "/home/me/.config/tovira/agent-home/memory.md", content: "- 回答用简体中文\n- 代码风格：C++23", exists: true, error: "" },
    workspace: { path: "/home/me/tovira/logger/AGENTS.md", content: "", exists: false, error: "" },
  }),
  "memory/save": (p) => ({ path: "/home/me/memory.md", content: p.content, exists: true, error: "" }),
};

const channelPlugins = [
  { uuid: "tg", pluginId: "tovira.telegram", source: "builtin", name: "Telegram", description: "通过 Bot API 长轮询收发 Telegram 机器人的文本消息。", enabled: true, missingConfig: [], connections: [{ uuid: "k1", name: "家里的机器人", missingConfig: [] }], transportAvailable: true },
  { uuid: "wx", pluginId: "tovira.wechat", source: "builtin", name: "微信", description: "通过 iLink 中继接入个人微信：扫码登录后，私聊消息会触发一次助手回答。", enabled: false, missingConfig: ["至少一个可用的连接"], connections: [], transportAvailable: true },
];
const channelChats = [
  { pluginUuid: "tg", channelId: "telegram", connectionId: "k1", externalKey: "42", connectionName: "家里的机器人", displayName: "小王", sessionId: "c_1", providerId: 1, model: "gpt-6-sol", allowed: true, approvalPolicy: "never", allowedTools: [], lastMessage: new Date(now - 6e5).toISOString(), group: false, allowedSenders: [], senders: [] },
  { pluginUuid: "tg", channelId: "telegram", connectionId: "k1", externalKey: "-100", connectionName: "家里的机器人", displayName: "读书会", sessionId: "", providerId: 0, model: "", allowed: false, approvalPolicy: "never", allowedTools: [], lastMessage: new Date(now - 3e6).toISOString(), group: true, allowedSenders: [], senders: [{ id: "u1", name: "小李" }, { id: "u2", name: "小赵" }] },
];

const schedules = [
  { id: "t_5b0c", name: "每日日志巡检", prompt: "检查昨天的错误日志并总结", enabled: true, workspace: "/home/me/tovira/logger", rule: { kind: "weekdays", time: "09:00" },
    nextRunAt: new Date(now + 5.4e7).toISOString(), lastRunAt: new Date(now - 3.2e7).toISOString(), lastStatus: "succeeded", lastSessionId: SID },
  { id: "t_77aa", name: "周报草稿", prompt: "根据本周的提交写周报草稿", enabled: false, workspace: "/home/me/tovira", rule: { kind: "weekly" },
    lastRunAt: new Date(now - 6e8).toISOString(), lastStatus: "failed", lastError: "模型服务暂时不可用" },
];

const diagnosticsReport = `Tovira 0.1.0 (linux x86_64)
配置目录: /home/me/.config/tovira
审批方式: on-write
模型服务: 1 (gpt-6-sol)
浏览器扩展: 未连接`;

const commands: Record<string, (a: any) => unknown> = {
  // The preview has no window of its own to widen beside a side panel.
  desktop_preview_layout: () => null,
  desktop_update: (a) => {
    switch (a.action) {
      case "version": return "0.1.0";
      case "check": return { current: "0.1.0", latest: "0.2.0", hasUpdate: true, error: "", canInstall: true, autoPrepare: false, installLabel: "下载并打开安装包" };
      case "releases": return { status: "ok", notes: [
        { name: "0.2.0", publishedAt: "2026-12-20T08:00:00Z", body: "- 新增 GitHub Copilot 连接\n- 语音输入\n- 修复长对话滚动抖动" },
        { name: "0.1.0", publishedAt: "2026-11-30T08:00:00Z", body: "首个版本" },
      ] };
      case "install":
        emitTo("tovira://update-progress", { received: 41943040, total: 98566144, phase: "downloading" });
        return new Promise(() => undefined);
      default: throw "未知更新操作";
    }
  },
  desktop_diagnostics: (a) => (a.action === "export" ? null : a.action === "read" ? diagnosticsReport :
    "Scope: Configured provider model catalog only. Redirects are disabled. No generation request.\nHTTP 200 (153 ms)\nPASS model: Configured model appears in the catalog."),
  desktop_run_command: (a) => {
    setTimeout(() => {
      emitTo("tovira://command", { id: a.id, sessionId: a.sessionId, type: "output", text: "Test project /home/me/tovira/logger/build\n    Start 1: logger_format\n1/2 Test #1: logger_format ....   Passed    0.02 sec\n    Start 2: logger_sink\n" });
    }, 30);
    return true;
  },
  desktop_stop_command: () => true,
  desktop_run_schedule: () => SID,
  desktop_save_attachment: () => null,
  desktop_stage_audio: () => "0123456789abcdef0123456789abcdef.wav",
  desktop_preferences: () => ({ profile: "on-write", sandboxCommands: true, codeMode: false, language: "zh-CN" }),
  desktop_workspace_git: (a) =>
    a.request.kind === "status"
      ? { kind: "status", truncated: false, entries: [
          { index: "M", worktree: " ", path: "src/logger.cpp", conflict: false, worktreeUnverified: false },
          { index: " ", worktree: "M", path: "README.md", conflict: false, worktreeUnverified: false },
          { index: "?", worktree: "?", path: "src/sink.hpp", conflict: false, worktreeUnverified: false },
        ] }
      : { kind: "diff", truncated: false, patch: "@@ -1,3 +1,4 @@\n #include \"logger.hpp\"\n-void log(Level l);\n+void log(Level l, Sink& s);\n+// split\n" },
};

(window as any).__TOVIRA__ = {
  async invoke(command: string, args: any) {
    if (command === "desktop_rpc") {
      const h = methods[args.method];
      if (!h) throw `该操作尚未迁移到桌面应用：${args.method}`;
      return h(args.params);
    }
    const h = commands[command];
    if (!h) throw `unknown command ${command}`;
    return h(args);
  },
  listen(event: string, handler: (p: unknown) => void) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set!.delete(handler);
  },
  async upload(command: string) {
    if (command === "desktop_transcribe_voice") return "把日志级别也写进输出";
    if (command === "desktop_stage_attachment") return { id: "7d1c2c8e-0f6b-4a43-9a38-3b7f3d2c4e11", name: "Q3 report.pdf", size: 183204, sha256: "ab", claimToken: "0".repeat(32) };
    throw `unknown command ${command}`;
  },
};

// Scene set-up once the page has started.
window.addEventListener("load", () => {
  const app = (window as any).__toviraApp;
  if (!app) return;
  setTimeout(async () => {
    const view = params.get("view") ?? "chat";
    if (bench) return runBench(app);
    if (view === "chat") {
      await app.openSession(SID);
      if (params.get("panel")) app.panel.value = params.get("panel");
      if (params.get("run") === "1") {
        await new Promise((r) => setTimeout(r, 100));
        const input = document.querySelector<HTMLInputElement>("#command-text");
        if (input) {
          input.value = "ctest --test-dir build -R logger";
          input.dispatchEvent(new Event("input", { bubbles: true }));
          await new Promise((r) => setTimeout(r, 50));
          input.form?.requestSubmit();
        }
      }
      if (cards) {
        emit({ jsonrpc: "2.0", id: "configuration_demo", method: "appConfig/request", params: scheduleCard });
        emit({ jsonrpc: "2.0", id: "attachment_demo", method: "attachment/request", params: attachmentRead });
      }
      if (stream) {
        const n = (m: string, p: unknown) => emit({ jsonrpc: "2.0", method: m, params: { sessionId: SID, turnId: "t_run", ...(p as object) } });
        n("turn/started", {});
        n("item/started", { item: { id: "u9", kind: "userMessage", text: "继续" } });
        n("item/started", { item: { id: "tc9", kind: "toolCall", toolName: "write_file", summary: "写入 src/sink.hpp", toolArgs: '{"path":"src/sink.hpp"}' } });
        n("item/started", { item: { id: "a9", kind: "agentMessage" } });
        const pieces = answer.split(/(?<=\s)/);
        let i = 0;
        const timer = setInterval(() => {
          if (i >= pieces.length * 0.6) return clearInterval(timer);
          n("item/delta", { itemId: "a9", delta: pieces[i++] });
        }, 10);
      }
    } else {
      app.view.value = view;
      const byText = (root: ParentNode, t: string) => Array.from(root.querySelectorAll("button")).find((b) => b.textContent?.trim() === t);
      const settle = () => new Promise((r) => setTimeout(r, 150));
      if (view === "providers" && params.get("copilot") === "1") {
        await settle();
        byText(document, "连接 GitHub Copilot")?.click();
        await settle();
        byText(document.querySelector("section.copilot") ?? document, "连接 GitHub Copilot")?.click();
      }
      if (view === "preferences" && params.get("about") === "1") {
        await settle();
        byText(document, "检查更新")?.click();
        await settle();
        byText(document, "查看更新说明")?.click();
        await settle();
        byText(document, "下载并打开安装包")?.click();
        await settle();
        document.querySelector("section.about")?.scrollIntoView();
      }
      if (view === "providers" && params.get("chatgpt") === "1") {
        // The settings open their first service once the list is in; ask for the sign-in after that.
        let form: Element | null = null;
        for (let k = 0; k < 40; k++) {
          await new Promise((r) => setTimeout(r, 100));
          form = document.querySelector("form.chatgpt");
          if (form && k > 2) break;
          if (!form) byText(document, "用 ChatGPT 登录")?.click();
        }
        const input = form?.querySelector("input");
        if (form && input) {
          input.value = "gpt-5";
          input.dispatchEvent(new Event("input", { bubbles: true }));
          await new Promise((r) => setTimeout(r, 50));
          byText(form, "用 ChatGPT 登录")?.click();
        }
      }
    }
  }, 50);
});

const nextFrame = () => new Promise<number>((r) => requestAnimationFrame((t) => r(t)));

// Figures in the real engine: opening a 10,000-item transcript, the first delta after
// "turn/start", and frame times while 100 deltas per second stream in.
async function runBench(app: any) {
  const result: Record<string, number> = {};
  // Let the engine settle after start-up, as a person would before opening a session.
  await new Promise((r) => setTimeout(r, 1500));
  const t0 = performance.now();
  const opened = app.openSession(SID);
  while (!document.querySelector(".vrow")) await nextFrame();
  result.open10kFirstScreenMs = performance.now() - t0;
  await opened;
  await nextFrame();
  result.open10kSettledMs = performance.now() - t0;
  result.rowsInDom = document.querySelectorAll(".vrow").length;
  const n = (m: string, p: unknown) => emit({ jsonrpc: "2.0", method: m, params: { sessionId: SID, turnId: "t_b", ...(p as object) } });
  const s0 = performance.now();
  await app.send("开始");
  n("turn/started", {});
  n("item/started", { item: { id: "ab", kind: "agentMessage" } });
  n("item/delta", { itemId: "ab", delta: "第一段" });
  while (!document.querySelector(".msg.agent.streaming")?.textContent?.includes("第一段")) await nextFrame();
  result.turnStartToFirstDeltaMs = performance.now() - s0;
  const pieces = answer.split(/(?<=\s)/);
  let i = 0;
  const timer = setInterval(() => n("item/delta", { itemId: "ab", delta: pieces[i++ % pieces.length] + (i % 30 === 0 ? "\n\n" : "") }), 10);
  const frames: number[] = [];
  let last = await nextFrame();
  const end = last + 3000;
  while (last < end) {
    const t = await nextFrame();
    frames.push(t - last);
    last = t;
  }
  clearInterval(timer);
  frames.sort((a, b) => a - b);
  result.streamFrames = frames.length;
  result.streamFrameMedianMs = frames[frames.length >> 1] ?? 0;
  result.streamFrameP95Ms = frames[Math.floor(frames.length * 0.95)] ?? 0;
  result.streamFrameMaxMs = frames[frames.length - 1] ?? 0;
  // Scroll through the long transcript: frame times while jumping a screen per frame.
  const list = document.querySelector(".vlist") as HTMLElement;
  const scrollFrames: number[] = [];
  last = await nextFrame();
  for (let k = 0; k < 120; k++) {
    list.scrollTop = Math.max(0, list.scrollHeight - (k + 2) * list.clientHeight * 3);
    list.dispatchEvent(new Event("scroll"));
    const t = await nextFrame();
    scrollFrames.push(t - last);
    last = t;
  }
  scrollFrames.sort((a, b) => a - b);
  result.scrollFrameMedianMs = scrollFrames[scrollFrames.length >> 1] ?? 0;
  result.scrollFrameP95Ms = scrollFrames[Math.floor(scrollFrames.length * 0.95)] ?? 0;
  // Scroll anchoring: land in the middle of unmeasured rows, then see whether the row at the
  // top of the view moves while the rows around it are measured.
  list.scrollTop = list.scrollHeight / 2;
  list.dispatchEvent(new Event("scroll"));
  await nextFrame();
  const firstVisible = () => {
    const top = list.getBoundingClientRect().top;
    const row = (Array.from(list.querySelectorAll(".vrow")) as HTMLElement[]).find((r) => r.getBoundingClientRect().bottom > top);
    return row ? { id: row.dataset.rowId, y: row.getBoundingClientRect().top } : null;
  };
  const a = firstVisible();
  for (let k = 0; k < 6; k++) await nextFrame();
  const b = firstVisible();
  result.scrollAnchorDriftPx = a && b && a.id === b.id ? Math.abs(b.y - a.y) : -1;
  (window as any).__toviraBench = result;
}
