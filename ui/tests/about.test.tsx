import { render } from "preact";
import { act } from "preact/test-utils";
import type { UpdateCheck } from "../src/bridge/protocol";
import { UPDATE_PROGRESS } from "../src/views/About";
import { T } from "../src/texts";
import { button, flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const check = (over: Partial<UpdateCheck> = {}): UpdateCheck => ({
  current: "1.2.0", latest: "1.3.0", hasUpdate: true, error: "", canInstall: true, autoPrepare: false, installLabel: "下载并打开安装包", ...over,
});

async function mount(bridge: FakeBridge) {
  const { app, root } = await mountApp(bridge);
  await act(() => void (app.view.value = "preferences"));
  await flush();
  return { app, root, about: root.querySelector("section.about")! };
}

async function click(root: Element, text: string) {
  await act(async () => button(root, text).click());
  await flush();
}

function updater(answers: Record<string, () => unknown>) {
  return (a: { action: string }) => {
    const h = answers[a.action];
    if (!h) throw new Error("未知更新操作");
    return h();
  };
}

describe("about and updates", () => {
  it("shows the version, finds a newer release and downloads it with progress", async () => {
    const bridge = new FakeBridge();
    let finishInstall!: (v: unknown) => void;
    bridge.commands["desktop_update"] = updater({
      version: () => "1.2.0",
      check: () => check(),
      install: () => new Promise((r) => (finishInstall = r)),
    });
    const { about, app } = await mount(bridge);
    expect(about.querySelector("code")!.textContent).toBe("1.2.0");
    await click(about, T.checkUpdate);
    expect(about.textContent).toContain(T.updateAvailable("1.3.0"));
    await click(about, "下载并打开安装包");
    expect(button(about, T.checkUpdate).disabled).toBe(true);
    await act(() => bridge.event(UPDATE_PROGRESS, { received: 524288, total: 1048576, phase: "downloading" }));
    const bar = about.querySelector("progress")!;
    expect(bar.getAttribute("value")).toBe("50");
    expect(about.querySelector(".update-progress")!.textContent).toContain("正在下载");
    await act(() => bridge.event(UPDATE_PROGRESS, JSON.stringify({ received: 1048576, total: 1048576, phase: "ready" })));
    expect(about.querySelector(".update-progress")!.textContent).toContain("下载完成");
    await act(async () => finishInstall({ started: true, exitPending: false, detail: "" }));
    await flush();
    expect(app.toasts.value.map((t) => t.text)).toContain(T.installStarted);
    expect(bridge.calls.filter((c) => c.command === "desktop_update").map((c) => c.args)).toEqual([
      { action: "version" }, { action: "check" }, { action: "install" },
    ]);
    render(null, root(about));
  });

  it.each([
    [check({ latest: "1.2.0", hasUpdate: false, canInstall: false }), T.upToDate, null],
    [check({ latest: "1.2.0", hasUpdate: false, canInstall: false, error: "无法连接发布服务" }), null, "无法连接发布服务"],
  ])("reports a check without a newer release (%#)", async (answer, status, alert) => {
    const bridge = new FakeBridge();
    bridge.commands["desktop_update"] = updater({ version: () => "1.2.0", check: () => answer });
    const { about } = await mount(bridge);
    await click(about, T.checkUpdate);
    if (status) expect(about.querySelector("[role=status]")!.textContent).toBe(status);
    if (alert) expect(about.querySelector("[role=alert]")!.textContent).toBe(alert);
    expect(() => button(about, "下载并打开安装包")).toThrow();
    render(null, root(about));
  });

  it("shows the updater's refusal of a download", async () => {
    const bridge = new FakeBridge();
    bridge.commands["desktop_update"] = updater({
      version: () => "1.2.0", check: () => check(),
      install: () => Promise.reject(new Error("没有适用于当前平台的新安装包")),
    });
    const { about } = await mount(bridge);
    await click(about, T.checkUpdate);
    await click(about, "下载并打开安装包");
    expect(about.querySelector("[role=alert]")!.textContent).toBe("没有适用于当前平台的新安装包");
    expect(button(about, T.checkUpdate).disabled).toBe(false);
    render(null, root(about));
  });

  it.each([
    [{ status: "ok", notes: [{ name: "1.3.0", publishedAt: "2026-12-01T00:00:00Z", body: "<img src=x onerror=alert(1)> 修复" }] }, "1.3.0"],
    [{ status: "ok", notes: [] }, T.noReleaseNotes],
    [{ status: "limited", retryAt: 1700000000, notes: [] }, T.releasesLimited],
    [{ status: "unavailable", notes: [] }, T.releasesUnavailable],
  ])("lists the release notes (%#)", async (answer, shown) => {
    const bridge = new FakeBridge();
    bridge.commands["desktop_update"] = updater({ version: () => "1.2.0", releases: () => answer });
    const { about } = await mount(bridge);
    await click(about, T.showReleaseNotes);
    const notes = about.querySelector(".release-notes")!;
    expect(notes.textContent).toContain(shown);
    // Notes come from outside: shown as text, never as markup.
    expect(notes.querySelector("img")).toBeNull();
    render(null, root(about));
  });
});

describe("diagnostics", () => {
  it.each([
    ["read", T.readDiagnostics, "Tovira 1.2.0\nproviderId: 3"],
    ["network", T.networkCheck, "Scope: Configured provider model catalog only. Redirects are disabled. No generation request.\nHTTP 200 (153 ms)\nPASS model: Configured model appears in the catalog."],
  ])("shows the %s text as it came", async (action, label, body) => {
    const bridge = new FakeBridge();
    bridge.commands["desktop_update"] = () => "1.2.0";
    bridge.commands["desktop_diagnostics"] = (a) => (a.action === action ? body : null);
    const { about } = await mount(bridge);
    await click(about, label);
    expect(about.querySelector(".diag-report pre")!.textContent).toBe(body);
    render(null, root(about));
  });

  it.each([
    ["/home/me/tovira-diagnostics.zip", T.exported("/home/me/tovira-diagnostics.zip")],
    [null, null],
  ])("exports the archive (answer %j)", async (answer, toast) => {
    const bridge = new FakeBridge();
    bridge.commands["desktop_update"] = () => "1.2.0";
    bridge.commands["desktop_diagnostics"] = () => answer;
    const { about, app } = await mount(bridge);
    await click(about, T.exportDiagnostics);
    expect(bridge.calls.find((c) => c.command === "desktop_diagnostics")!.args).toEqual({ action: "export" });
    expect(app.toasts.value.map((t) => t.text)).toEqual(toast ? [toast] : []);
    expect(about.querySelector(".diag-report")).toBeNull();
    render(null, root(about));
  });

  it("shows a failed export's text", async () => {
    const bridge = new FakeBridge();
    bridge.commands["desktop_update"] = () => "1.2.0";
    bridge.commands["desktop_diagnostics"] = () => Promise.reject(new Error("保存路径无效"));
    const { about } = await mount(bridge);
    await click(about, T.exportDiagnostics);
    expect(about.querySelector("[role=alert]")!.textContent).toBe("保存路径无效");
    render(null, root(about));
  });
});

function root(el: Element) {
  let r = el;
  while (r.parentElement && r.parentElement !== document.body) r = r.parentElement;
  return r;
}
