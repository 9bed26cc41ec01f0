// The window's keyboard shortcuts and the list that shows them. Ctrl with N, K, Q, comma or
// slash works from anywhere, text boxes included, since none of them types a character there.
import { useEffect, useRef } from "preact/hooks";
import type { AppState } from "../state/app";
import { quit } from "../state/quit";
import { T } from "../texts";
import { Icon } from "./icons";
import { useApp } from "./context";

export const SHORTCUTS = (): [string, string][] => [
  ["Ctrl+N", T.shortcutNewSession],
  ["Ctrl+K", T.shortcutSearch],
  ["Ctrl+,", T.shortcutSettings],
  ["Ctrl+/", T.shortcutList],
  ["Enter", T.shortcutSend],
  ["Shift+Enter", T.shortcutNewLine],
  ["↑", T.shortcutRecall],
  ["Esc", T.shortcutStop],
  ["Ctrl+Q", T.shortcutQuit],
];

/** Moves focus to the session search, once the chat view (and its sidebar) is on screen. */
export function focusSearch(app: AppState) {
  app.view.value = "chat";
  app.sidebarOpen.value = true;
  const at = () => document.getElementById("session-search") as HTMLInputElement | null;
  const go = () => {
    const el = at();
    el?.focus();
    el?.select();
  };
  if (at()) go();
  else setTimeout(go, 0);
}

/** Handles a shortcut of the window; true when the key was one. */
export function windowShortcut(app: AppState, e: KeyboardEvent): boolean {
  if (e.defaultPrevented || e.isComposing) return false;
  const ctrl = (e.ctrlKey || e.metaKey) && !e.altKey;
  if (!ctrl) return false;
  const key = e.key.toLowerCase();
  if (key === "n" && !e.shiftKey) void app.newSession();
  else if (key === "k" && !e.shiftKey) focusSearch(app);
  else if (key === ",") {
    app.shortcutsOpen.value = false;
    app.view.value = "preferences";
  } else if (key === "/" || key === "?") app.shortcutsOpen.value = !app.shortcutsOpen.value;
  else if (key === "q" && !e.shiftKey) void quit(app);
  else return false;
  e.preventDefault();
  return true;
}

export function ShortcutList() {
  const app = useApp();
  const close = useRef<HTMLButtonElement>(null);
  const open = app.shortcutsOpen.value;
  useEffect(() => {
    if (!open) return;
    const back = document.activeElement as HTMLElement | null;
    close.current?.focus();
    return () => back?.focus?.();
  }, [open]);
  if (!open) return null;
  const shut = () => (app.shortcutsOpen.value = false);
  return (
    <div class="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && shut()}>
      <div
        class="dialog shortcuts"
        role="dialog"
        aria-modal="true"
        aria-labelledby="shortcuts-title"
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            shut();
          }
        }}
      >
        <header class="panel-head">
          <h2 id="shortcuts-title">{T.shortcuts}</h2>
          <button ref={close} class="icon" aria-label={T.close} onClick={shut}>
            <Icon name="close" />
          </button>
        </header>
        <dl class="shortcut-list">
          {SHORTCUTS().map(([keys, what]) => (
            <div key={keys} class="shortcut">
              <dt><kbd>{keys}</kbd></dt>
              <dd>{what}</dd>
            </div>
          ))}
        </dl>
      </div>
    </div>
  );
}
