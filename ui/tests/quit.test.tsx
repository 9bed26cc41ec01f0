// Quitting from the window: Ctrl+Q and the rail's Quit entry ask the desktop, which quits at
// once when nothing runs; while turns run the page asks in its own dialog first, as it does
// when the desktop asks for the question after the window was closed without a tray.
import { render } from "preact";
import { act } from "preact/test-utils";
import { QUIT_QUESTION_EVENT } from "../src/state/quit";
import { T } from "../src/texts";
import { answerDialog, flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

/** A desktop that answers `desktop_quit` as the host does: while `running`, only a confirmed quit. */
function desktop(running: boolean) {
  const bridge = new FakeBridge();
  bridge.methods["provider/list"] = () => ({ providers: [{ id: 1, name: "本地", type: "openai-compatible", baseUrl: "http://127.0.0.1:9/v1", apiKeySet: true, apiKeyOptional: false, apiProtocol: "chat-completions", enabled: true, models: ["m"] }] });
  const quits: boolean[] = [];
  bridge.commands["desktop_quit"] = (a) => {
    quits.push(a.confirmed);
    return a.confirmed || !running ? { quitting: true } : { quitting: false, running: true };
  };
  return { bridge, quits };
}

const ctrlQ = async (el: Element) =>
  act(async () => void el.dispatchEvent(new KeyboardEvent("keydown", { key: "q", ctrlKey: true, bubbles: true, cancelable: true })));
const rail = (root: Element) => root.querySelector<HTMLButtonElement>(`.rail button[aria-label="${T.quitApp}"]`)!;

describe("quitting from the window", () => {
  it.each([
    ["Ctrl+Q in the message box", (root: Element) => ctrlQ(root.querySelector("#composer-text")!)],
    ["the rail's Quit entry", (root: Element) => act(async () => void rail(root).click())],
  ])("%s quits at once while nothing runs", async (_name, ask) => {
    const { bridge, quits } = desktop(false);
    const { root } = await mountApp(bridge);
    await ask(root);
    await flush();
    expect(quits).toEqual([false]);
    expect(root.querySelector(".confirm-dialog")).toBeNull();
    render(null, root);
  });

  it.each([
    ["Ctrl+Q", (root: Element) => ctrlQ(root.querySelector("#composer-text")!)],
    ["the rail's Quit entry", (root: Element) => act(async () => void rail(root).click())],
  ])("%s asks first while a turn runs, and quits only when the user confirms", async (_name, ask) => {
    const { bridge, quits } = desktop(true);
    const { root } = await mountApp(bridge);
    await ask(root);
    // The question comes once the desktop has answered, and takes the focus after the next paint.
    await new Promise((r) => setTimeout(r, 150));
    await flush();
    expect(root.querySelector(".confirm-dialog #confirm-dialog-text")!.textContent).toBe(T.quitWhileRunning);
    // Cancel has the focus: Enter keeps the work running.
    expect(document.activeElement!.textContent).toBe(T.cancel);
    await answerDialog(root, false);
    expect(quits).toEqual([false]);
    await ask(root);
    await flush();
    await answerDialog(root, true);
    expect(quits).toEqual([false, false, true]);
    render(null, root);
  });

  it("puts the question when the desktop asks for it after a close, in the window's language", async () => {
    const { bridge, quits } = desktop(true);
    bridge.commands["desktop_preferences"] = () => ({ profile: "on-write", sandboxCommands: true, language: "en" });
    const { root } = await mountApp(bridge);
    await flush();
    await act(async () => void bridge.event(QUIT_QUESTION_EVENT, {}));
    await flush();
    const dialog = root.querySelector(".confirm-dialog")!;
    expect(dialog.querySelector("#confirm-dialog-text")!.textContent).toBe("A task is still running. Quitting interrupts the running turns; what they have produced so far is kept. Quit anyway?");
    expect(dialog.querySelectorAll("button")[1]!.textContent).toBe("Quit anyway");
    await answerDialog(root, true);
    expect(quits).toEqual([true]);
    render(null, root);
  });

  it("lists Ctrl+Q among the shortcuts", async () => {
    const { bridge } = desktop(false);
    const { app, root } = await mountApp(bridge);
    await act(() => void (app.shortcutsOpen.value = true));
    const keys = Array.from(root.querySelectorAll(".shortcut")).map((s) => [s.querySelector("kbd")!.textContent, s.querySelector("dd")!.textContent]);
    expect(keys).toContainEqual(["Ctrl+Q", T.shortcutQuit]);
    render(null, root);
  });
});
