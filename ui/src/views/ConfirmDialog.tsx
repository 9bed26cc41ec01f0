// The page's own question before an action that cannot be undone (deleting a session, a
// service, a skill, a plugin, a group or a connection): in the window's language and look,
// answered with the keyboard (Esc cancels; Tab moves between the two buttons; Enter presses
// the one in focus), and the focus goes back to where the user was once it closes.
import { useEffect, useRef } from "preact/hooks";
import { T } from "../texts";
import { useApp } from "./context";
import { useFocusBack } from "./focusBack";

export function ConfirmDialog() {
  const app = useApp();
  const asking = app.asking.value;
  const cancel = useRef<HTMLButtonElement>(null);
  // The thing asked about is usually gone once confirmed: its list then takes the focus.
  useFocusBack(asking !== null, () => document.querySelector<HTMLElement>("main textarea, main button, nav button"));
  // Cancel first: Enter on a question that deletes must not be the thing that deletes.
  useEffect(() => {
    if (asking) cancel.current?.focus();
  }, [asking]);
  if (!asking) return null;
  return (
    <div class="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && asking.answer(false)}>
      <div class="dialog confirm-dialog" role="alertdialog" aria-modal="true" aria-describedby="confirm-dialog-text"
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            asking.answer(false);
          } else if (e.key === "Tab") {
            // The question holds the focus while it is open: Tab goes round its two buttons.
            const buttons = Array.from((e.currentTarget as HTMLElement).querySelectorAll("button"));
            const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
            e.preventDefault();
            buttons[(at + (e.shiftKey ? buttons.length - 1 : 1)) % buttons.length]?.focus();
          }
        }}>
        <p id="confirm-dialog-text">{asking.text}</p>
        <div class="row confirm-actions">
          <button ref={cancel} type="button" onClick={() => asking.answer(false)}>{T.cancel}</button>
          <button type="button" class="danger" onClick={() => asking.answer(true)}>{asking.confirmLabel}</button>
        </div>
      </div>
    </div>
  );
}
