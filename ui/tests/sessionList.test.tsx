import { act } from "preact/test-utils";
import type { SessionGroups, SessionSummary } from "../src/bridge/protocol";
import { arrange, dateBucket, plainTitle, shortDate } from "../src/state/sessionList";
import { T } from "../src/texts";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

// Wednesday 2026-12-23, 15:00 local time.
const NOW = new Date(2026, 11, 23, 15, 0);
const at = (...d: [number, number, number, number?]) => new Date(d[0], d[1], d[2], d[3] ?? 12).getTime();
const session = (id: string, title: string, updatedAt: number): SessionSummary => ({ id, title, workdir: "/w", model: "m", createdAt: updatedAt, updatedAt, turnCount: 1 });

describe("session list arrangement", () => {
  it.each([
    ["this morning", at(2026, 11, 23, 0), "today"],
    ["a clock ahead of ours", at(2026, 11, 24), "today"],
    ["yesterday", at(2026, 11, 22), "week"],
    ["Monday of this week", at(2026, 11, 21, 0), "week"],
    ["Sunday before", at(2026, 11, 20, 23), "older"],
    ["last year", at(2025, 0, 3), "older"],
    ["an unreadable time", Number.NaN, "older"],
  ])("puts %s into %s", (_, t, bucket) => {
    expect(dateBucket(t, NOW)).toBe(bucket);
  });

  it("dates a row by its clock today, its weekday this week and its date before", () => {
    expect(shortDate(at(2026, 11, 23, 9), NOW, "en")).toMatch(/09:00/);
    expect(shortDate(at(2026, 11, 21), NOW, "en")).toBe("Mon");
    expect(shortDate(at(2026, 2, 4), NOW, "en")).toBe("3/4");
    expect(shortDate(at(2024, 2, 4), NOW, "en")).toBe("3/4/2024");
    expect(shortDate("not a time", NOW, "en")).toBe("");
  });

  it.each([
    ["# 修复登录", "修复登录"],
    ["**粗体** 和 *斜体* 以及 `code`", "粗体 和 斜体 以及 code"],
    ["> 引用的 [链接](https://example.com)", "引用的 链接"],
    ["- [ ] task ~~old~~ __new__", "task old new"],
    ["![图](a.png) 说明\n第二行", "图 说明 第二行"],
    ["snake_case_name and 2*3*4", "snake_case_name and 2*3*4"],
    ["<b>tag</b> kept words", "tag kept words"],
  ])("shows %j as %j", (title, plain) => {
    expect(plainTitle(title)).toBe(plain);
  });

  it("files sessions under their groups and projects, the others by date, and keeps empty groups", () => {
    const groups: SessionGroups = {
      groups: [{ id: "g_a", name: "写作" }, { id: "p_b", name: "网站", directories: ["/srv/site"] }, { id: "g_empty", name: "空" }],
      assignments: { s1: "g_a", s2: "p_b", s3: "g_gone" },
      collapsed: { p_b: true },
    };
    const roots = [session("s1", "a", at(2025, 1, 1)), session("s2", "b", at(2026, 11, 23)), session("s3", "c", at(2026, 11, 22)), session("s4", "d", at(2026, 11, 23))].map((s) => ({ s }));
    const out = arrange(roots, groups, NOW).map((x) => [x.kind, x.name ?? "", x.collapsed, x.nodes.map((n) => n.s.id).join(",")]);
    expect(out).toEqual([
      ["group", "写作", false, "s1"],
      ["project", "网站", true, "s2"],
      ["group", "空", false, ""],
      ["today", "", false, "s4"],
      ["week", "", false, "s3"],
    ]);
    expect(arrange(roots, null, NOW).map((x) => x.kind)).toEqual(["today", "week", "older"]);
  });
});

async function mount(groups: SessionGroups | null) {
  const bridge = new FakeBridge();
  const now = Date.now();
  bridge.methods["session/list"] = () => ({
    sessions: [session("s_new", "**今天的** 会话", now), session("s_proj", "项目里的会话", now - 1000), session("s_old", "很久以前", now - 400 * 86400_000)],
  });
  let content = groups;
  const requests: unknown[] = [];
  if (groups) {
    bridge.commands["desktop_groups"] = (args) => {
      requests.push(args["request"]);
      const r = args["request"] as { action?: string; groupId?: string; collapsed?: boolean } | null;
      if (r?.action === "collapse") content = { ...content!, collapsed: { ...content!.collapsed, [r.groupId!]: r.collapsed! } };
      return content;
    };
  }
  bridge.methods["session/start"] = (p) => ({ sessionId: "s_started", model: null, reasoningEffort: "", tools: [], workspace: p.workdir });
  const { app, root } = await mountApp(bridge);
  await flush();
  return { bridge, app, root, requests };
}

const sectionNames = (root: Element) => Array.from(root.querySelectorAll(".session-section .section-name")).map((e) => e.textContent);

describe("sidebar", () => {
  it("shows the desktop's groups and projects, folds them and starts a session inside a project", async () => {
    const { bridge, root, requests } = await mount({
      groups: [{ id: "p_site", name: "网站", directories: ["/srv/site"] }, { id: "g_misc", name: "杂项" }],
      assignments: { s_proj: "p_site" },
      collapsed: {},
    });
    expect(requests[0]).toBeNull();
    expect(sectionNames(root)).toEqual(["网站", "杂项", T.today, T.older]);
    const project = root.querySelector(".session-section.project")!;
    expect(project.querySelector(".session-title")!.textContent).toBe("项目里的会话");
    // Plain words, the whole title on hover, a date on every row.
    const first = root.querySelector(".session-section.today .session-title")!;
    expect(first.textContent).toBe("今天的 会话");
    expect(first.getAttribute("title")).toBe("今天的 会话");
    expect(root.querySelectorAll(".session-date")).toHaveLength(3);

    const toggle = project.querySelector<HTMLButtonElement>(".section-toggle")!;
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    await act(async () => void toggle.click());
    await flush();
    expect(requests.at(-1)).toEqual({ action: "collapse", groupId: "p_site", collapsed: true });
    expect(root.querySelector(".session-section.project .section-toggle")!.getAttribute("aria-expanded")).toBe("false");
    expect(root.querySelector(".session-section.project .session-title")).toBeNull();

    const start = project.querySelector<HTMLButtonElement>(`button[aria-label^="${T.newInProject}"]`)!;
    await act(async () => void start.click());
    await flush();
    expect(bridge.rpcCalls("session/start").at(-1)!.params).toEqual({ projectId: "p_site" });
  });

  it("shows sessions by date where the shell keeps no groups", async () => {
    const { root } = await mount(null);
    expect(sectionNames(root)).toEqual([T.today, T.older]);
  });

  it("explains the status dots whenever a row shows one", async () => {
    const { app, root } = await mount(null);
    expect(root.querySelector(".dot-legend")).toBeNull();
    await act(() => void (app.running.value = { s_new: "t_1" }));
    const legend = root.querySelector(".dot-legend")!;
    expect(legend.textContent).toContain(T.dotRunning);
    expect(legend.textContent).toContain(T.dotWaiting);
    expect(root.querySelector(".session .dot.running")!.getAttribute("aria-label")).toBe(T.dotRunning);
  });

  it("keeps no disabled places in the rail", async () => {
    const { root } = await mount(null);
    const rail = Array.from(root.querySelectorAll<HTMLButtonElement>("nav.rail button"));
    expect(rail.filter((b) => b.disabled)).toEqual([]);
    expect(rail.map((b) => b.getAttribute("aria-label"))).toEqual([T.chat, T.providers, T.usage, T.memory, T.skills, T.plugins, T.schedules, T.mail, T.channels, T.preferences, T.shortcuts, T.quitApp]);
  });
});
