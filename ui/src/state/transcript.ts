// One session's transcript as fine-grained state: the list of item ids is one signal and each
// item is a signal of its own. A streamed delta touches only its item, and deltas that arrive
// within one frame are joined into one update, so the list itself never re-renders per delta.
import { signal, batch, type Signal } from "@preact/signals";
import type { TranscriptItem } from "../bridge/protocol";
import { isRetryNotice } from "./errors";

function retry(item: TranscriptItem | undefined) {
  return !!item && item.kind === "notice" && isRetryNotice((item as { text?: unknown }).text);
}

/** Runs `flush` on a coming frame, not before `after` milliseconds from now when given. */
export type Scheduler = (flush: () => void, after?: number) => void;

export const frameScheduler: Scheduler = (flush, after = 0) => {
  const frame = () => {
    if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => flush());
    else setTimeout(flush, 16);
  };
  if (after > 16) setTimeout(frame, after);
  else frame();
};

// A string does not grow in place: each update of a streamed item copies its whole text once
// (joining the new piece, then reading it), so a long answer updated on every frame would copy
// megabytes a frame and leave them to the collector (whose engine keeps the memory). Updates
// of a long text come at most once per this many characters a millisecond of its length: a
// text up to 16 KiB still changes on every frame, one of 1 MiB once a second.
const COPIED_PER_MS = 1024;

const now = () => (typeof performance !== "undefined" ? performance.now() : Date.now());

export interface LiveItem {
  item: TranscriptItem;
  /** true while the server still streams into the item */
  streaming: boolean;
}

export class TranscriptModel {
  readonly ids = signal<string[]>([]);
  /** Counts the messages the user sent here: each brings the view to the newest rows. */
  readonly sent = signal(0);
  private readonly items = new Map<string, Signal<LiveItem>>();
  private readonly pending = new Map<string, string>();
  private scheduled = false;
  private flushedAt = -Infinity;

  constructor(private readonly schedule: Scheduler = frameScheduler) {}

  get(id: string): Signal<LiveItem> | undefined {
    return this.items.get(id);
  }

  get size() {
    return this.ids.value.length;
  }

  /** Replaces everything with stored history. */
  load(items: TranscriptItem[]) {
    this.items.clear();
    this.pending.clear();
    const ids: string[] = [];
    for (const it of items) {
      if (this.items.has(it.id)) continue;
      this.items.set(it.id, signal({ item: it, streaming: false }));
      this.placeAfter(ids, it);
    }
    this.ids.value = ids;
  }

  /** An item begins (or an existing one is refreshed in place). */
  start(item: TranscriptItem) {
    const existing = this.items.get(item.id);
    if (existing) {
      existing.value = { item: { ...existing.value.item, ...item }, streaming: true };
      return;
    }
    this.items.set(item.id, signal({ item, streaming: true }));
    this.append(item);
  }

  /** Adds a new item's id at the end. */
  private append(item: TranscriptItem) {
    const ids = [...this.ids.value];
    this.placeAfter(ids, item);
    this.ids.value = ids;
  }

  /**
   * Puts an id at the end of `ids`. Retries of one request are one notice that shows the latest
   * attempt: a retry notice replaces the previous one when only the failed model calls of the
   * attempts lie between them.
   */
  private placeAfter(ids: string[], item: TranscriptItem) {
    if (retry(item)) {
      for (let i = ids.length - 1; i >= 0; i--) {
        const it = this.items.get(ids[i]!)?.value.item;
        if (retry(it)) {
          this.items.delete(ids[i]!);
          ids.splice(i, 1);
          break;
        }
        if (!it || it.kind !== "llm") break;
      }
    }
    ids.push(item.id);
  }

  /** A piece of text for an item; applied on the next frame together with its neighbours. */
  delta(itemId: string, text: string) {
    if (!this.items.has(itemId)) return;
    this.pending.set(itemId, (this.pending.get(itemId) ?? "") + text);
    if (!this.scheduled) {
      this.scheduled = true;
      const length = (this.items.get(itemId)!.value.item as { text?: string }).text?.length ?? 0;
      this.schedule(() => this.flush(), this.flushedAt + length / COPIED_PER_MS - now());
    }
  }

  /** Applies buffered deltas now. */
  flush() {
    this.scheduled = false;
    if (this.pending.size === 0) return;
    this.flushedAt = now();
    batch(() => {
      for (const [id, text] of this.pending) {
        const s = this.items.get(id);
        if (!s) continue;
        const item = s.value.item as { text?: string };
        s.value = { item: { ...s.value.item, text: (item.text ?? "") + text } as TranscriptItem, streaming: true };
      }
    });
    this.pending.clear();
  }

  /** The server's final form of an item replaces what was streamed. */
  complete(item: TranscriptItem) {
    this.pending.delete(item.id);
    const existing = this.items.get(item.id);
    if (existing) {
      const merged = { ...existing.value.item, ...item } as TranscriptItem & { text?: string };
      if (item.kind === "llm" && (item as { text?: string }).text === undefined) merged.text = (existing.value.item as { text?: string }).text;
      existing.value = { item: merged, streaming: false };
      return;
    }
    this.items.set(item.id, signal({ item, streaming: false }));
    this.append(item);
  }

  /**
   * Ends streaming marks when the turn ends. A notice that the request will be tried again
   * ends with it, however the turn ended: no retry is coming any more.
   */
  settle() {
    this.flush();
    batch(() => {
      let ended = false;
      for (const id of this.ids.value) {
        const s = this.items.get(id)!;
        if (retry(s.value.item)) {
          this.items.delete(id);
          ended = true;
        } else if (s.value.streaming) s.value = { ...s.value, streaming: false };
      }
      if (ended) this.ids.value = this.ids.value.filter((id) => this.items.has(id));
    });
  }
}
