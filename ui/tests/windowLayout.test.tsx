// A side panel shares the window with the conversation: opening or closing one, or leaving the
// conversation for another view, never asks the desktop to change the window's size. In a
// narrow window the session list is a drawer, closed by Esc and by a press outside it.
import { render } from "preact";
import { act } from "preact/test-utils";
import { T } from "../src/texts";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const SID = "s_1";

async function mount() {
  const bridge = new FakeBridge();
  bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: "会话一", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
  bridge.methods["session/history"] = () => ({ items: [] });
  bridge.methods["files/browse"] = () => ({ entries: [], truncated: false });
  const { app, root } = await mountApp(bridge, SID);
  mounted.push(root);
  return { bridge, app, root };
}

// Each case's page goes when it ends, with the window's key handler it installed.
const mounted: HTMLElement[] = [];
afterEach(() => {
  for (const root of mounted.splice(0)) {
    render(null, root);
    root.remove();
  }
});

const resizes = (bridge: FakeBridge) => bridge.calls.filter((c) => c.command === "desktop_preview_layout");

describe("a side panel beside the conversation", () => {
  it("shares the window, whose size stays the user's", async () => {
    const { bridge, app, root } = await mount();
    for (const panel of ["files", "changes", "git", "commands", "none"] as const) {
      await act(() => void (app.panel.value = panel));
      await flush();
      expect(!!root.querySelector(".chat > aside.panel")).toBe(panel !== "none");
    }
    await act(() => void (app.panel.value = "git"));
    await act(() => void (app.view.value = "preferences"));
    await act(() => void (app.view.value = "chat"));
    await flush();
    expect(resizes(bridge)).toEqual([]);
  });

  it("keeps each toggle's name for the keyboard and the screen reader when only its icon shows", async () => {
    const { root } = await mount();
    const toggles = Array.from(root.querySelectorAll<HTMLButtonElement>(".panel-toggles button"));
    expect(toggles.map((b) => [b.textContent, b.title, !!b.querySelector("svg")])).toEqual(
      [T.changes, T.files, T.git, T.commands].map((name) => [name, name, true]),
    );
  });
});

describe("the session drawer of a narrow window", () => {
  // The narrow window's style: the sidebar drawn out of the flow while it is asked for.
  let style: HTMLStyleElement;
  beforeEach(() => {
    style = document.createElement("style");
    style.textContent = ".sidebar { display: none; } .app.sidebar-open .sidebar { display: flex; position: absolute; }";
    document.head.appendChild(style);
  });
  afterEach(() => style.remove());

  const key = async (target: Element, name = "Escape") => {
    await act(() => void target.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true })));
  };
  const press = async (target: Element) => {
    await act(() => void target.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true })));
  };

  it("closes with Esc from inside it, from its search and from the message box", async () => {
    const { app, root } = await mount();
    for (const at of [() => root.querySelector(".sidebar .session-open")!, () => root.querySelector("#session-search")!, () => root.querySelector("#composer-text")!]) {
      await act(() => void (app.sidebarOpen.value = true));
      await flush();
      expect(root.querySelector(".app")!.classList.contains("sidebar-open")).toBe(true);
      (at() as HTMLElement).focus();
      await key(at());
      expect(app.sidebarOpen.value).toBe(false);
    }
  });

  it("takes Esc only after the rename box it holds has had it", async () => {
    const { app, root } = await mount();
    await act(() => void (app.sidebarOpen.value = true));
    await flush();
    const rename = root.querySelector<HTMLButtonElement>(".session-actions button[aria-label^='重命名']")!;
    await act(() => void rename.click());
    await flush();
    const box = root.querySelector<HTMLInputElement>(".rename input")!;
    box.focus();
    await key(box);
    expect(app.sidebarOpen.value).toBe(true);
  });

  it("closes with a press outside it, but not with one inside it or on its own button", async () => {
    const { app, root } = await mount();
    await act(() => void (app.sidebarOpen.value = true));
    await flush();
    await press(root.querySelector("#session-search")!);
    await press(root.querySelector(".sidebar-toggle")!);
    expect(app.sidebarOpen.value).toBe(true);
    await press(root.querySelector("#composer-text")!);
    expect(app.sidebarOpen.value).toBe(false);
  });

  it("is not a drawer in a wide window: Esc and a press outside leave the sidebar alone", async () => {
    style.textContent = "";
    const { app, root } = await mount();
    await act(() => void (app.sidebarOpen.value = true));
    await flush();
    await press(root.querySelector("#composer-text")!);
    const text = root.querySelector<HTMLElement>("#composer-text")!;
    text.focus();
    await key(text);
    expect(app.sidebarOpen.value).toBe(true);
  });
});
