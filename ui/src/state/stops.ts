// Turns the user stopped, remembered by the last item each of them showed. The server keeps a
// stopped answer as far as it had come, with nothing that tells it was cut short, so a
// conversation drawn again from its stored history (reopened, after a restart, a version made
// from it, which keeps the items' ids) would read as if the answer were complete. The page
// knows which turns were stopped: it tells the stop after that item again. Kept across
// restarts within a bound, oldest forgotten first.
import type { TranscriptItem } from "../bridge/protocol";
import { T } from "../texts";

const KEY = "tovira.stoppedAfter";
/** Enough for every stop a user makes in months; each entry is one item id. */
const KEPT = 500;

/** The notice that tells a stop, after the item with this id (or, live, at the turn's end). */
export function stopNotice(id: string): TranscriptItem {
  return { id, kind: "notice", text: T.turnStopped, stopped: true } as TranscriptItem;
}

export class StopMarks {
  private ids: string[] = [];

  constructor() {
    try {
      const v = JSON.parse(globalThis.localStorage?.getItem(KEY) ?? "[]") as unknown;
      if (Array.isArray(v)) this.ids = v.filter((x): x is string => typeof x === "string").slice(-KEPT);
    } catch {
      // Unreadable marks are as none: the answers read as stored.
    }
  }

  /** A stopped turn's last item: the stop is told after it whenever the history is drawn. */
  note(itemId: string | undefined) {
    if (!itemId || this.ids.includes(itemId)) return;
    this.ids = [...this.ids, itemId].slice(-KEPT);
    try {
      globalThis.localStorage?.setItem(KEY, JSON.stringify(this.ids));
    } catch {
      // A window without storage tells the stop until it is reloaded.
    }
  }

  /** The stored items with the stop told after each item that ended a stopped turn. */
  mark(items: TranscriptItem[]): TranscriptItem[] {
    if (this.ids.length === 0) return items;
    const after = new Set(this.ids);
    if (!items.some((it) => after.has(it.id))) return items;
    return items.flatMap((it) => (after.has(it.id) ? [it, stopNotice(`stopped_${it.id}`)] : [it]));
  }
}

/** The last item a turn showed that the server keeps: the page's own notices are not stored. */
export function lastStoredId(ids: string[], kindOf: (id: string) => string | undefined): string | undefined {
  for (let i = ids.length - 1; i >= 0; i--) if (kindOf(ids[i]!) !== "notice") return ids[i];
  return undefined;
}
