import { render } from "preact";
import { act } from "preact/test-utils";
import { AgentClient } from "../src/bridge/client";
import { AppState } from "../src/state/app";
import { App } from "../src/views/App";
import { T } from "../src/texts";
import { FakeBridge, manualFrames } from "./fakeBridge";

const SID = "s_1";

async function mount(bridge = new FakeBridge()) {
  bridge.methods["session/list"] ??= () => ({ sessions: [{ id: SID, title: "会话一", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
  const app = new AppState(new AgentClient(bridge), manualFrames().scheduler);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(<App app={app} />, root);
    await app.init();
  });
  return { bridge, app, root };
}

async function flush() {
  for (let i = 0; i < 3; i++) await act(async () => void (await new Promise((r) => setTimeout(r, 0))));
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
