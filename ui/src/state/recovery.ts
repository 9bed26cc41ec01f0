// Work a session left unfinished, as the recovery banner tells it. The server lists two kinds
// of pending entries in state "uncertain": a submission whose turn ended without a clean
// result (named by its request id), and an execution that was cut off (an empty request id,
// named by its turn id). A turn can end that way because it was interrupted or because its
// model request failed; the page tells the two apart by the error the turn ended with, which
// it keeps per turn so that a reload still knows it.
import { signal } from "@preact/signals";
import type { QueueEntry } from "../bridge/protocol";

const ERRORS_KEY = "tovira.turnErrors";
/** Turn errors kept for the banner; older ones are forgotten first. */
const KEEP = 64;

export type Unfinished =
  | { kind: "execution"; entry: QueueEntry }
  | { kind: "interrupted"; entry: QueueEntry }
  | { kind: "failed"; entry: QueueEntry; error: string };

function stored(): [string, string][] {
  try {
    const v = JSON.parse(globalThis.localStorage?.getItem(ERRORS_KEY) ?? "[]") as unknown;
    if (!Array.isArray(v)) return [];
    return v.filter((e): e is [string, string] => Array.isArray(e) && typeof e[0] === "string" && typeof e[1] === "string").slice(-KEEP);
  } catch {
    return [];
  }
}

/** Turn id → the error a failed turn ended with (an interruption is not a failure). */
export class TurnErrors {
  readonly list = signal<[string, string][]>(stored());

  record(turnId: string, error: string) {
    const next = [...this.list.value.filter(([t]) => t !== turnId), [turnId, error] as [string, string]].slice(-KEEP);
    this.list.value = next;
    try {
      globalThis.localStorage?.setItem(ERRORS_KEY, JSON.stringify(next));
    } catch {
      // A window without storage tells a failure after a reload as an interruption.
    }
  }

  of(turnId: string): string | undefined {
    return this.list.value.find(([t]) => t === turnId)?.[1];
  }
}

/** The entries the banner offers, oldest first; turns the user stopped are not among them. */
export function unfinished(pending: QueueEntry[], stopped: string[], errors: TurnErrors): Unfinished[] {
  return pending
    .filter((e) => e.state === "uncertain" && !stopped.includes(e.turnId))
    .map((entry): Unfinished => {
      if (!entry.requestId) return { kind: "execution", entry };
      const error = errors.of(entry.turnId);
      return error ? { kind: "failed", entry, error } : { kind: "interrupted", entry };
    });
}

/**
 * What "session/recover" dismisses the entry by: a submission by its request id, an
 * execution notice by its turn id (the server answers an execution dismissal only while
 * such a notice is stored, and a submission only by its request id).
 */
export function dismissParams(entry: QueueEntry): { action: "dismiss"; requestId: string } | { action: "dismiss"; turnId: string } {
  return entry.requestId ? { action: "dismiss", requestId: entry.requestId } : { action: "dismiss", turnId: entry.turnId };
}
