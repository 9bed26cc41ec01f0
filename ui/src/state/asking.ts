// The question the page's own confirmation dialog asks (views/ConfirmDialog.tsx).
import type { Signal } from "@preact/signals";

/** A question of the confirmation dialog: its text, the confirming button's label, the answer. */
export interface Asking {
  text: string;
  confirmLabel: string;
  answer(ok: boolean): void;
}

/** Opens the question in `slot`; a second question while one is open answers the first with no. */
export function askIn(slot: Signal<Asking | null>, text: string, confirmLabel: string): Promise<boolean> {
  slot.value?.answer(false);
  return new Promise((resolve) => {
    const asking: Asking = {
      text,
      confirmLabel,
      answer: (ok) => {
        if (slot.value === asking) slot.value = null;
        resolve(ok);
      },
    };
    slot.value = asking;
  });
}
