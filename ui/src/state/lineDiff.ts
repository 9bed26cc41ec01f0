// A line diff of a file change for the changes view: which lines went, which came, and the
// counts of both. Myers' algorithm on lines; a pair too large to compare in reasonable time
// is shown as everything removed and everything added, which is still true.

export type DiffLine = { op: " " | "-" | "+"; text: string };

export interface LineDiff {
  lines: DiffLine[];
  added: number;
  removed: number;
}

/** The file's lines; a final line feed ends the last line instead of starting an empty one. */
export function splitLines(text: string): string[] {
  if (!text) return [];
  const lines = text.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  return lines;
}

/** Bounds of the search: edits (the trace grows with their square) and compared lines. */
const MAX_EDITS = 2000;
const MAX_WORK = 20_000_000;

export function lineDiff(before: string, after: string): LineDiff {
  const a = splitLines(before);
  const b = splitLines(after);
  // Common head and tail need no search.
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const lines: DiffLine[] = [
    ...a.slice(0, head).map((text) => ({ op: " " as const, text })),
    ...middle(a.slice(head, a.length - tail), b.slice(head, b.length - tail)),
    ...a.slice(a.length - tail).map((text) => ({ op: " " as const, text })),
  ];
  let added = 0;
  let removed = 0;
  for (const l of lines) {
    if (l.op === "+") added++;
    else if (l.op === "-") removed++;
  }
  return { lines, added, removed };
}

function replaced(a: string[], b: string[]): DiffLine[] {
  return [...a.map((text) => ({ op: "-" as const, text })), ...b.map((text) => ({ op: "+" as const, text }))];
}

/** Myers' O(ND) shortest edit script; the furthest points of each round are kept to walk it back. */
function middle(a: string[], b: string[]): DiffLine[] {
  const n = a.length;
  const m = b.length;
  if (n === 0 || m === 0) return replaced(a, b);
  const max = Math.min(n + m, MAX_EDITS);
  const offset = max + 1;
  const v = new Int32Array(2 * max + 3);
  // trace[d] holds v[k] for k in -d..d as it was before round d.
  const trace: Int32Array[] = [];
  let work = 0;
  for (let d = 0; d <= max; d++) {
    trace.push(v.slice(offset - d, offset + d + 1));
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[offset + k - 1]! < v[offset + k + 1]!) ? v[offset + k + 1]! : v[offset + k - 1]! + 1;
      let y = x - k;
      while (x < n && y < m && a[x] === b[y]) {
        x++;
        y++;
        work++;
      }
      v[offset + k] = x;
      if (x >= n && y >= m) return backtrack(a, b, trace);
    }
    work += d + 1;
    if (work > MAX_WORK) break;
  }
  return replaced(a, b);
}

function backtrack(a: string[], b: string[], trace: Int32Array[]): DiffLine[] {
  const out: DiffLine[] = [];
  let x = a.length;
  let y = b.length;
  for (let d = trace.length - 1; d >= 0; d--) {
    const row = trace[d]!;
    const at = (k: number) => row[k + d]!;
    const k = x - y;
    const prevK = k === -d || (k !== d && at(k - 1) < at(k + 1)) ? k + 1 : k - 1;
    const prevX = d === 0 ? 0 : at(prevK);
    const prevY = d === 0 ? 0 : prevX - prevK;
    while (x > prevX && y > prevY) {
      out.push({ op: " ", text: a[x - 1]! });
      x--;
      y--;
    }
    if (d === 0) break;
    if (x === prevX) out.push({ op: "+", text: b[y - 1]! });
    else out.push({ op: "-", text: a[x - 1]! });
    x = prevX;
    y = prevY;
  }
  return out.reverse();
}

export interface Hunk { lines: DiffLine[]; skippedBefore: number }

/** The changed lines with `context` unchanged lines around them; longer unchanged runs are folded. */
export function hunks(lines: DiffLine[], context = 3): { hunks: Hunk[]; skippedAfter: number } {
  const keep = new Uint8Array(lines.length);
  lines.forEach((l, i) => {
    if (l.op === " ") return;
    for (let j = Math.max(0, i - context); j <= Math.min(lines.length - 1, i + context); j++) keep[j] = 1;
  });
  const out: Hunk[] = [];
  let skipped = 0;
  let cur: Hunk | null = null;
  lines.forEach((l, i) => {
    if (!keep[i]) {
      skipped++;
      cur = null;
      return;
    }
    if (!cur) {
      cur = { lines: [], skippedBefore: skipped };
      out.push(cur);
      skipped = 0;
    }
    cur.lines.push(l);
  });
  return { hunks: out, skippedAfter: skipped };
}
