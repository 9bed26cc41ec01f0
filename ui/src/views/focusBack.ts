// Focus for the parts of a view that open in place and close again: a menu, a popover, a
// rename box, a dialog, an editing form. Removing the focused element leaves focus on the
// document body, from where a keyboard user starts again at the top of the window; so when
// such a part closes with the focus inside it, the focus goes back to what opened it.
import type { RefObject } from "preact";
import { useEffect, useRef } from "preact/hooks";

const FOCUSABLE = "input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled]), button:not([disabled]), [href], [tabindex]:not([tabindex='-1'])";

export function focusLost() {
  const a = document.activeElement;
  return !a || a === document.body || !a.isConnected;
}

/**
 * Focuses `el`; a control shown only while its row holds the focus (a row marked
 * `data-focus-row`) cannot take it from outside, so the row's first control takes it first,
 * which shows the rest. True when the focus is on `el` or at least in its row.
 */
function focusOn(el: HTMLElement | null | undefined) {
  if (!el) return false;
  el.focus();
  if (document.activeElement === el) return true;
  const row = el.parentElement?.closest<HTMLElement>("[data-focus-row]");
  const first = row?.querySelector<HTMLElement>(FOCUSABLE);
  if (!row || !first || first === el) return false;
  first.focus();
  el.focus();
  return row.contains(document.activeElement);
}

/**
 * `open` is whether the part is shown. On closing, when the focus was lost with it, focus
 * returns to the element that had it when the part opened, or to `fallback` when that element
 * is gone (a button the part replaced, drawn anew; a function where it is found only then).
 * On opening, `into` (when given) receives the focus on its checked choice or its first
 * control, unless the part put it somewhere already.
 */
export function useFocusBack(open: boolean, fallback?: RefObject<HTMLElement> | (() => HTMLElement | null | undefined), into?: RefObject<HTMLElement>) {
  const opener = useRef<Element | null>(null);
  const shown = useRef(open);
  // Taken while drawing the opened part: by the time effects run, an autofocused field has the focus.
  if (open && !shown.current && !opener.current) opener.current = document.activeElement;
  useEffect(() => {
    if (shown.current === open) return;
    shown.current = open;
    if (open) {
      const box = into?.current;
      if (box && !box.contains(document.activeElement))
        (box.querySelector<HTMLElement>("input[type=radio]:checked, [aria-checked='true']") ?? box.querySelector<HTMLElement>(FOCUSABLE))?.focus();
      return;
    }
    const back = opener.current;
    opener.current = null;
    if (!focusLost()) return;
    if (back instanceof HTMLElement && back !== document.body && back.isConnected && focusOn(back)) return;
    focusOn(typeof fallback === "function" ? fallback() : fallback?.current);
  }, [open]);
}

/**
 * For a control that goes away by itself once its work is done (a stop button when its turn
 * ends): when `shown` turns false while the focus is in `part`, the focus goes to `to`.
 */
export function useFocusTo(shown: boolean, part: RefObject<HTMLElement>, to: RefObject<HTMLElement>) {
  const was = useRef(shown);
  const had = useRef(false);
  // Read while drawing the change: the part is still in the document then.
  if (was.current && !shown) had.current = !!part.current?.contains(document.activeElement);
  useEffect(() => {
    const closed = was.current && !shown;
    was.current = shown;
    if (closed && had.current && focusLost()) focusOn(to.current);
    had.current = false;
  }, [shown]);
}
