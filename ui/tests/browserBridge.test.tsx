import { render } from "preact";
import { act } from "preact/test-utils";
import { AgentClient } from "../src/bridge/client";
import { AppState } from "../src/state/app";
import { App } from "../src/views/App";
import { BRIDGE_EVENT, bridgeLine } from "../src/views/BrowserBridge";
import { T } from "../src/texts";
import { FakeBridge, manualFrames } from "./fakeBridge";

async function flush() {
  for (let i = 0; i < 3; i++) await act(async () => void (await new Promise((r) => setTimeout(r, 0))));
}

function status(extra: Record<string, unknown> = {}) {
  return {
    listening: true, port: 17891, error: null, browser: "", extensionVersion: "", pairingCode: "",
    extensionManualSetup: true, browsers: [{ id: "chromium", name: "Chromium", isDefault: false, fromStore: false }],
    extensionDir: "/opt/tovira/browser-extension", ...extra,
  };
}

async function mount(bridge: FakeBridge) {
  const app = new AppState(new AgentClient(bridge), manualFrames().scheduler);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(<App app={app} />, root);
    await app.init();
  });
  await act(() => void (app.view.value = "preferences"));
  await flush();
  return { app, root };
}

describe("browser control in the settings", () => {
  afterEach(() => void (document.body.innerHTML = ""));

  it.each([
    [status({ error: "端口 17891 已被占用，请关闭占用它的程序" }), "端口 17891 已被占用，请关闭占用它的程序"],
    [status({ browser: "Chrome", extensionVersion: "0.1.0" }), T.bridgeConnected("Chrome", "0.1.0")],
    [status(), T.bridgeWaiting("17891")],
    [status({ listening: false }), T.bridgeOff],
  ])("status %j reads %s", (s, line) => {
    expect(bridgeLine(s)).toBe(line);
  });

  it("chooses the extension back end, shows the pairing code and confirms it through the host", async () => {
    const bridge = new FakeBridge();
    let settings: Record<string, unknown> = { profile: "on-write", language: "zh-CN" };
    bridge.commands.desktop_preferences = (a) => (settings = { ...settings, ...(a.patch ?? {}) });
    let current = status();
    bridge.commands.desktop_browser_bridge = (a) => {
      if (a.action === "confirm" || a.action === "reject") current = status({ pairingCode: "" });
      return current;
    };
    const { root } = await mount(bridge);
    const section = root.querySelector("section.browser-bridge")!;
    expect(section.querySelector(".bridge-extension")).toBeNull();
    await act(() => (section.querySelector("input.bridge-on") as HTMLInputElement).click());
    await flush();
    const select = section.querySelector("select.bridge-backend") as HTMLSelectElement;
    select.value = "extension";
    await act(() => void select.dispatchEvent(new Event("change")));
    await flush();
    expect(settings.browser).toBe(true);
    expect(settings.browserBackend).toBe("extension");
    expect(section.querySelector(".bridge-status")!.textContent).toBe(T.bridgeWaiting("17891"));
    expect(section.textContent).toContain(T.bridgeInstall("/opt/tovira/browser-extension"));

    // The host pushes a pairing; the page shows the code and confirms that code.
    await act(() => bridge.event(BRIDGE_EVENT, status({ pairingCode: "4821" })));
    expect(section.querySelector(".bridge-code")!.textContent).toBe("4821");
    await act(() => (section.querySelector(".bridge-confirm") as HTMLButtonElement).click());
    await flush();
    const answers = bridge.calls.filter((c) => c.command === "desktop_browser_bridge" && c.args.action === "confirm");
    expect(answers.map((c) => c.args)).toEqual([{ action: "confirm", code: "4821" }]);
    expect(section.querySelector(".bridge-code")).toBeNull();

    await act(() => bridge.event(BRIDGE_EVENT, status({ browser: "Chrome", extensionVersion: "0.1.0" })));
    expect(section.querySelector(".bridge-status")!.textContent).toBe(T.bridgeConnected("Chrome", "0.1.0"));
    await act(() => (section.querySelector(".bridge-unpair") as HTMLButtonElement).click());
    await flush();
    expect(bridge.calls.some((c) => c.command === "desktop_browser_bridge" && c.args.action === "repair")).toBe(true);
  });

  it("keeps the newer status of an event that arrives while the confirmation is answered", async () => {
    const bridge = new FakeBridge();
    bridge.commands.desktop_preferences = () => ({ browser: true, browserBackend: "extension", language: "zh-CN" });
    let answer: (v: unknown) => void = () => {};
    bridge.commands.desktop_browser_bridge = (a) =>
      a.action === "confirm" ? new Promise((r) => (answer = r)) : status({ pairingCode: "4821" });
    const { root } = await mount(bridge);
    const section = root.querySelector("section.browser-bridge")!;
    expect(section.querySelector(".bridge-code")!.textContent).toBe("4821");
    await act(() => (section.querySelector(".bridge-confirm") as HTMLButtonElement).click());
    // The pairing completes and its event comes first; the answer was read before that.
    await act(() => bridge.event(BRIDGE_EVENT, status({ browser: "Chrome", extensionVersion: "0.1.0" })));
    await act(() => answer(status({ pairingCode: "4821" })));
    await flush();
    expect(section.querySelector(".bridge-code")).toBeNull();
    expect(section.querySelector(".bridge-status")!.textContent).toBe(T.bridgeConnected("Chrome", "0.1.0"));
  });
});
