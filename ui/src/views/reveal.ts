// A result or a failure that comes at the foot of a long form (a connection test's outcome, a
// refusal of the save) is brought into the form's view when it comes or changes, so the user
// who pressed a button sees what it did. A form problem that put the focus on its field leaves
// the view on that field.
import { useEffect, useRef } from "preact/hooks";

export function useRevealed<T extends HTMLElement>(shown: unknown) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (!shown || document.activeElement?.getAttribute("aria-invalid") === "true") return;
    ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [shown]);
  return ref;
}
