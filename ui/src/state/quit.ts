// Quitting from the window: its Quit entry and Ctrl+Q, and the question the desktop asks the
// page to put when the window was closed with no tray to bring it back while turns run. The
// desktop decides whether anything runs; the page asks in its own dialog and quits only when
// the user confirms.
import type { AppState } from "./app";
import { T } from "../texts";

/** The desktop's request for the quit question, after a close with turns running. */
export const QUIT_QUESTION_EVENT = "tovira://quit-question";

async function confirmQuit(app: AppState) {
  if (await app.ask(T.quitWhileRunning, T.quitAnyway)) await app.guard(() => app.client.command("desktop_quit", { confirmed: true }));
}

/** Asks the desktop to quit; while turns run, the user is asked first. */
export async function quit(app: AppState) {
  const r = await app.guard(() => app.client.command("desktop_quit", { confirmed: false }));
  if (r && !r.quitting && r.running) await confirmQuit(app);
}

/** Puts the quit question whenever the desktop asks for it; returns the unsubscribe. */
export function listenForQuitQuestion(app: AppState): () => void {
  return app.client.listen(QUIT_QUESTION_EVENT, () => void confirmQuit(app));
}
