// Mounting the whole page on a fake bridge, and waiting for what it does next, as the
// page tests share them.
import { render } from "preact";
import { act } from "preact/test-utils";
import { AgentClient } from "../src/bridge/client";
import { AppState } from "../src/state/app";
import { App } from "../src/views/App";
import { FakeBridge, manualFrames } from "./fakeBridge";

// Renders the page into a fresh root and waits for its start; with `session`, that session
// is opened in the same step.
export async function mountApp(bridge: FakeBridge, session?: string) {
  const app = new AppState(new AgentClient(bridge), manualFrames().scheduler);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(<App app={app} />, root);
    await app.init();
    if (session !== undefined) await app.openSession(session);
  });
  return { app, root };
}

// Lets the page's pending answers and timers of zero delay run, `rounds` times over.
export async function flush(rounds = 3) {
  for (let i = 0; i < rounds; i++) await act(async () => void (await new Promise((r) => setTimeout(r, 0))));
}

// Flushes until `done` holds (a file read through the test's DOM is real I/O, which a
// loaded machine can keep past a few zero-delay rounds), then flushes once more as usual.
export async function settle(done: () => boolean, rounds = 500) {
  for (let i = 0; i < rounds && !done(); i++) await flush(1);
  await flush();
}

// The button whose text is `text`.
export function button(root: Element, text: string) {
  const b = Array.from(root.querySelectorAll("button")).find((x) => x.textContent?.trim() === text);
  if (!b) throw new Error(`no button ${text}`);
  return b as HTMLButtonElement;
}

// Answers the page's own confirmation dialog: its confirming button, or Cancel.
export async function answerDialog(root: Element, ok = true) {
  const dialog = root.querySelector(".confirm-dialog");
  if (!dialog) throw new Error("no confirmation dialog is open");
  const buttons = dialog.querySelectorAll<HTMLButtonElement>("button");
  await act(async () => void buttons[ok ? 1 : 0]!.click());
  await flush();
}
