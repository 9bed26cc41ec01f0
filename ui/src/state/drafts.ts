// The unsent message of each session, kept while the user looks elsewhere and across restarts
// of the application. What is kept across restarts is the text and the files already uploaded
// for the message (their claims); pictures and recordings waiting in the composer are kept
// only while the page lives, since they are held as data in the page and would not fit. The
// stored drafts are bounded, so a huge paste or many sessions cannot fill the page's storage.

/** A file the composer holds for the next message. */
/** A file the composer holds for the next message; a long paste is held as one too, folded. */
export interface DraftFile { name: string; dataUrl: string; image: boolean; claim?: { id: string; claimToken: string }; audio?: string; paste?: string }

/** What the composer held for a session when the user left it. */
export interface Draft { text: string; files: DraftFile[] }

export const EMPTY_DRAFT: Draft = { text: "", files: [] };

const KEY = "tovira.drafts";
/** Sessions whose drafts are stored; the least recently changed go first. */
const SESSIONS = 50;
/** Characters of one draft's text that are stored. */
const TEXT = 100_000;
/** The stored drafts together, in characters of JSON. */
const TOTAL = 400_000;

type StoredFile = { name: string; claim?: { id: string; claimToken: string }; paste?: string };
type Stored = [string, { text: string; files: StoredFile[] }][];

function load(): Map<string, Draft> {
  const out = new Map<string, Draft>();
  try {
    const v = JSON.parse(globalThis.localStorage?.getItem(KEY) ?? "[]") as unknown;
    if (!Array.isArray(v)) return out;
    for (const e of v.slice(-SESSIONS)) {
      if (!Array.isArray(e) || typeof e[0] !== "string" || !e[1] || typeof e[1] !== "object") continue;
      const text = typeof e[1].text === "string" ? e[1].text.slice(0, TEXT) : "";
      const files: DraftFile[] = [];
      for (const f of Array.isArray(e[1].files) ? (e[1].files as unknown[]) : []) {
        const x = f as { name?: unknown; claim?: { id?: unknown; claimToken?: unknown }; paste?: unknown };
        if (typeof x?.name !== "string") continue;
        if (typeof x.paste === "string") files.push({ name: x.name, dataUrl: "", image: false, paste: x.paste.slice(0, TEXT) });
        else if (typeof x.claim?.id === "string" && typeof x.claim.claimToken === "string")
          files.push({ name: x.name, dataUrl: "", image: false, claim: { id: x.claim.id, claimToken: x.claim.claimToken } });
      }
      if (text || files.length) out.set(e[0], { text, files });
    }
  } catch {
    // An unreadable store starts empty.
  }
  return out;
}

export class Drafts {
  private readonly all = load();
  private timer: ReturnType<typeof setTimeout> | undefined;
  private savedAt = 0;

  get(sessionId: string | null): Draft {
    return this.all.get(sessionId ?? "") ?? EMPTY_DRAFT;
  }

  keep(sessionId: string | null, d: Draft) {
    const key = sessionId ?? "";
    this.all.delete(key);
    if (d.text || d.files.length) this.all.set(key, d);
    this.schedule();
  }

  forget(ids: string[]) {
    for (const id of ids) this.all.delete(id);
    this.schedule();
  }

  /**
   * Written at once when nothing was written for a while, else a moment after typing pauses:
   * not on every key, and never long after the last change.
   */
  private schedule() {
    if (this.timer) clearTimeout(this.timer);
    if (Date.now() - this.savedAt > 1000) this.save();
    else this.timer = setTimeout(() => this.save(), 150);
  }

  /** Writes the drafts now (also when the page is about to go). */
  save() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = undefined;
    this.savedAt = Date.now();
    const list: Stored = [];
    for (const [id, d] of this.all) {
      const files: StoredFile[] = d.files.flatMap((f): StoredFile[] =>
        f.claim ? [{ name: f.name, claim: f.claim }] : f.paste !== undefined ? [{ name: f.name, paste: f.paste.slice(0, TEXT) }] : []);
      const text = d.text.slice(0, TEXT);
      if (text || files.length) list.push([id, { text, files }]);
    }
    let kept = list.slice(-SESSIONS);
    while (kept.length && JSON.stringify(kept).length > TOTAL) kept = kept.slice(1);
    try {
      globalThis.localStorage?.setItem(KEY, JSON.stringify(kept));
    } catch {
      // A full or missing store keeps the drafts only while the page lives.
    }
  }
}
