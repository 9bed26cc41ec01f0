// How the sidebar arranges sessions: the desktop's groups and projects first, in their order,
// then the other sessions by when they last changed (today, this week, older). Titles are
// often the first words of a message, Markdown marks included; the list shows them plain.
import type { SessionGroups, SessionSummary } from "../bridge/protocol";
import { dateFormat } from "./dateFormat";

export type DateBucket = "today" | "week" | "older";

export function timeOf(v: number | string): number {
  return typeof v === "number" ? v : Date.parse(v);
}

function startOfDay(now: Date): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
}

/** Weeks begin on Monday. A time in the future (a clock set differently) counts as today. */
export function dateBucket(at: number | string, now: Date): DateBucket {
  const t = timeOf(at);
  if (!Number.isFinite(t)) return "older";
  const today = startOfDay(now);
  if (t >= today) return "today";
  const sinceMonday = (now.getDay() + 6) % 7;
  const monday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - sinceMonday).getTime();
  return t >= monday ? "week" : "older";
}

/** The time shown on a row: the clock today, the weekday this week, the date before. */
export function shortDate(at: number | string, now: Date, locale: string): string {
  const t = timeOf(at);
  if (!Number.isFinite(t)) return "";
  const d = new Date(t);
  const bucket = dateBucket(t, now);
  const options: Intl.DateTimeFormatOptions =
    bucket === "today" ? { hour: "2-digit", minute: "2-digit", hour12: false }
      : bucket === "week" ? { weekday: "short" }
        : d.getFullYear() === now.getFullYear() ? { month: "numeric", day: "numeric" }
          : { year: "numeric", month: "numeric", day: "numeric" };
  try {
    return dateFormat(locale, options).format(d);
  } catch {
    return d.toISOString().slice(0, 10);
  }
}

/** The title as words: no heading, quote or list marks, no emphasis, code or link syntax. */
export function plainTitle(title: string): string {
  let t = title.replace(/\r?\n+/g, " ");
  t = t.replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1");
  t = t.replace(/\[([^\]]+)\]\([^)]*\)/g, "$1");
  t = t.replace(/^\s*(?:#{1,6}\s+|>\s*|[-*+]\s+(?:\[[ xX]\]\s+)?|\d+[.)]\s+)+/, "");
  t = t.replace(/`+([^`]*)`+/g, "$1");
  t = t.replace(/(\*\*|__|~~)(\S(?:.*?\S)?)\1/g, "$2");
  t = t.replace(/(^|[^\w*])([*_])(\S(?:.*?\S)?)\2(?=[^\w*]|$)/g, "$1$3");
  t = t.replace(/<\/?[a-zA-Z][^>]*>/g, "");
  return t.replace(/\s+/g, " ").trim();
}

export interface Section<N> {
  key: string;
  kind: "group" | "project" | DateBucket;
  /** the group's name; date sections take theirs from the texts */
  name?: string;
  groupId?: string;
  collapsed: boolean;
  nodes: N[];
}

/**
 * Top-level entries into sections. A session filed under a group that no longer exists is
 * shown by its date. Groups and projects are shown even when empty, so a project can be
 * started from; empty date sections are left out.
 */
export function arrange<N extends { s: SessionSummary }>(roots: N[], groups: SessionGroups | null, now: Date): Section<N>[] {
  const out: Section<N>[] = [];
  const byGroup = new Map<string, Section<N>>();
  for (const g of groups?.groups ?? []) {
    if (!g || typeof g.id !== "string" || byGroup.has(g.id)) continue;
    const section: Section<N> = {
      key: `g:${g.id}`, kind: Array.isArray(g.directories) ? "project" : "group", name: g.name, groupId: g.id,
      collapsed: groups?.collapsed?.[g.id] === true, nodes: [],
    };
    byGroup.set(g.id, section);
    out.push(section);
  }
  const dates: Record<DateBucket, Section<N>> = {
    today: { key: "d:today", kind: "today", collapsed: false, nodes: [] },
    week: { key: "d:week", kind: "week", collapsed: false, nodes: [] },
    older: { key: "d:older", kind: "older", collapsed: false, nodes: [] },
  };
  for (const n of roots) {
    const gid = groups?.assignments?.[n.s.id];
    const g = gid ? byGroup.get(gid) : undefined;
    (g ?? dates[dateBucket(n.s.updatedAt, now)]).nodes.push(n);
  }
  for (const d of [dates.today, dates.week, dates.older]) if (d.nodes.length) out.push(d);
  return out;
}
