// What the page knows of forks: which session each fork came from, and which forks are
// versions of one conversation. The session list does not say (a fork has no parent); the
// work view names a fork's source, so forks are learnt from it and from the forks made here.
// A version is a fork the page made to send an edited message or to regenerate an answer: it
// continues the same conversation from an earlier point, so the page shows it as the next
// version of that conversation instead of as a session of its own. Both are kept across
// reloads; a window without storage learns forks again and shows versions as forks.
import { signal } from "@preact/signals";
import type { AgentClient } from "../bridge/client";
import type { SessionSummary } from "../bridge/protocol";

const FORK_KEY = "tovira.forkSources";
const VERSION_KEY = "tovira.versions";
/** Forks learnt by asking the server, at most this many per listing. */
const FORK_LOOKUPS = 20;
/** Version marks kept; the oldest are forgotten first (their sessions then show as forks). */
const VERSIONS_KEPT = 500;

function stored(key: string): Record<string, string> {
  try {
    const v = JSON.parse(globalThis.localStorage?.getItem(key) ?? "{}") as unknown;
    if (!v || typeof v !== "object" || Array.isArray(v)) return {};
    return Object.fromEntries(Object.entries(v).filter(([k, x]) => typeof k === "string" && typeof x === "string" && x));
  } catch {
    return {};
  }
}

function store(key: string, value: Record<string, string>) {
  try {
    globalThis.localStorage?.setItem(key, JSON.stringify(value));
  } catch {
    // Without storage the page learns forks again after a reload.
  }
}

/** The versions of one conversation, oldest first, and where `id` stands among them. */
export interface Versions { ids: string[]; index: number }

/** Rows that stand for versions of one conversation, under that conversation's first version. */
export interface VersionGroup<R> { root: string; rows: R[] }

export class Forks {
  /** session id → the session it was forked from */
  readonly sources = signal<Record<string, string>>(stored(FORK_KEY));
  /** session id → the session it is the next version of */
  readonly versionOf = signal<Record<string, string>>(stored(VERSION_KEY));
  private readonly checked = new Set<string>();
  /** conversation (its first version) → the version opened last, while the page lives */
  private readonly lastOpened = new Map<string, string>();

  /** Records (or, with an empty source, forgets) that a session is a fork. */
  note(id: string, source: string) {
    this.checked.add(id);
    const cur = this.sources.value;
    if ((cur[id] ?? "") === source || source === id) return;
    const next = { ...cur };
    if (source) next[id] = source;
    else delete next[id];
    this.sources.value = next;
    store(FORK_KEY, next);
  }

  /** Marks a fork as the next version of the conversation it was made from. */
  noteVersion(id: string, of: string) {
    if (id === of) return;
    const entries = Object.entries(this.versionOf.value).filter(([k]) => k !== id);
    entries.push([id, of]);
    const next = Object.fromEntries(entries.slice(-VERSIONS_KEPT));
    this.versionOf.value = next;
    store(VERSION_KEY, next);
  }

  /** Forgets deleted sessions: their fork and version marks, and their versions' links to them. */
  forget(ids: string[]) {
    const gone = new Set(ids);
    for (const id of ids) if (this.sources.value[id]) this.note(id, "");
    const cur = this.versionOf.value;
    if (!Object.entries(cur).some(([k, v]) => gone.has(k) || gone.has(v))) return;
    // A version whose source went keeps its place in the chain through its source's source.
    const next: Record<string, string> = {};
    for (const [k, v] of Object.entries(cur)) {
      if (gone.has(k)) continue;
      let to: string | undefined = v;
      const seen = new Set([k]);
      while (to && gone.has(to) && !seen.has(to)) {
        seen.add(to);
        to = cur[to];
      }
      if (to && !gone.has(to)) next[k] = to;
    }
    this.versionOf.value = next;
    store(VERSION_KEY, next);
  }

  /** The first version of the conversation `id` belongs to. */
  root(id: string): string {
    const links = this.versionOf.value;
    const seen = new Set([id]);
    let at = id;
    for (let up = links[at]; up && !seen.has(up); up = links[at]) {
      seen.add(up);
      at = up;
    }
    return at;
  }

  /**
   * The versions of `id`'s conversation among the listed sessions, in the order they were made
   * (by creation time; a version is always newer than the one it came from).
   */
  versions(id: string, sessions: SessionSummary[]): Versions {
    const root = this.root(id);
    const listed = new Map(sessions.map((s) => [s.id, s]));
    const ids = sessions.filter((s) => this.root(s.id) === root).map((s) => s.id);
    if (!ids.includes(root) && listed.has(root)) ids.push(root);
    const created = (x: string) => {
      const c = listed.get(x)?.createdAt;
      const t = typeof c === "number" ? c : Date.parse(String(c ?? ""));
      return Number.isFinite(t) ? t : 0;
    };
    ids.sort((a, b) => (a === root ? -1 : b === root ? 1 : created(a) - created(b)));
    return { ids, index: Math.max(0, ids.indexOf(id)) };
  }

  /**
   * Gathers rows of a list that names sessions (search hits, usage rows) by conversation: one
   * group per conversation, in the order the conversations first appear, each group's rows in
   * the order its versions were made (a row of a session not listed comes last).
   */
  group<R>(rows: R[], idOf: (row: R) => string, sessions: SessionSummary[]): VersionGroup<R>[] {
    const groups = new Map<string, R[]>();
    for (const row of rows) {
      const root = this.root(idOf(row));
      const into = groups.get(root);
      if (into) into.push(row);
      else groups.set(root, [row]);
    }
    return Array.from(groups, ([root, members]) => {
      if (members.length < 2) return { root, rows: members };
      const { ids } = this.versions(root, sessions);
      const at = (row: R) => {
        const i = ids.indexOf(idOf(row));
        return i < 0 ? ids.length : i;
      };
      return { root, rows: [...members].sort((a, b) => at(a) - at(b)) };
    });
  }

  opened(id: string) {
    this.lastOpened.set(this.root(id), id);
  }

  /** The version to open for a conversation: the one opened last, else the newest. */
  toOpen(root: string, sessions: SessionSummary[]): string {
    const { ids } = this.versions(root, sessions);
    const last = this.lastOpened.get(root);
    return last && ids.includes(last) ? last : ids[ids.length - 1] ?? root;
  }

  /**
   * Sessions whose title marks them as forks but whose source the page does not know yet:
   * their work views name it. Asked once per session, a few per listing.
   */
  async learn(sessions: SessionSummary[], client: AgentClient) {
    const known = this.sources.value;
    const ask = sessions.filter((s) => !known[s.id] && !this.checked.has(s.id) && s.title.endsWith("(fork)")).slice(0, FORK_LOOKUPS);
    for (const s of ask) {
      this.checked.add(s.id);
      const w = await client.rpc("session/work", { sessionId: s.id }).catch(() => undefined);
      if (w && typeof w.forkSourceId === "string") this.note(s.id, w.forkSourceId);
    }
  }
}
