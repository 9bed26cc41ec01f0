// The page's own check of a form's fields, in place of the browser's: forms are marked
// `noValidate`, so the engine's bubble (in the engine's language, not the user's) never
// shows, and a submit first asks this check. The first field that does not hold what it
// asks for takes the focus and is named in the message the form shows.
import { T } from "../texts";

type Field = HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement;

function fieldName(el: Field): string {
  const label = el.getAttribute("aria-label") ?? el.closest("label")?.querySelector("span")?.textContent ?? el.name;
  return (label ?? "").replace(/\s*\*$/, "").trim();
}

function problemOf(el: Field): string | null {
  const v = el.validity;
  if (v.valid) return null;
  const name = fieldName(el);
  if (v.valueMissing) return T.fieldMissing(name);
  if (v.typeMismatch && el.type === "url") return T.fieldUrl(name);
  if (v.badInput) return T.fieldNumber(name);
  if (v.rangeUnderflow && "min" in el) return T.fieldAtLeast(name, el.min);
  if (v.rangeOverflow && "max" in el) return T.fieldAtMost(name, el.max);
  return T.fieldInvalid(name);
}

/** The message for the form's first unfit field, which then has the focus; null when all fit. */
export function formProblem(form: HTMLFormElement): string | null {
  let first: string | null = null;
  for (const el of Array.from(form.elements)) {
    if (!(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement)) continue;
    const problem = problemOf(el);
    if (problem) el.setAttribute("aria-invalid", "true");
    else el.removeAttribute("aria-invalid");
    if (problem && first === null) {
      first = problem;
      el.focus();
    }
  }
  return first;
}
