// A file change as removed and added lines: the changes view and the approval card of a
// write show it the same way.
import { Fragment } from "preact";
import { useMemo } from "preact/hooks";
import { hunks, lineDiff } from "../state/lineDiff";
import { T } from "../texts";

/** Text shown of one side of a change; longer files are diffed on their start. */
export const DIFF_CHARS = 200_000;

/** Removed and added lines of a change, with a few unchanged lines around each run. */
export function ChangeDiff({ before, after }: { before: string; after: string }) {
  const d = useMemo(() => lineDiff(before.slice(0, DIFF_CHARS), after.slice(0, DIFF_CHARS)), [before, after]);
  const { hunks: parts, skippedAfter } = useMemo(() => hunks(d.lines), [d]);
  if (d.lines.length === 0) return <p class="muted small">{T.emptyFile}</p>;
  if (parts.length === 0) return <p class="muted small">{T.noLineChanges}</p>;
  return (
    <pre class="diff" aria-label={T.diffOf(d.added, d.removed)}>
      {parts.map((h, i) => (
        <Fragment key={i}>
          {h.skippedBefore > 0 && <div class="hunk">{T.unchangedLines(h.skippedBefore)}</div>}
          {h.lines.map((l, j) => (
            <div key={j} class={l.op === "+" ? "add" : l.op === "-" ? "del" : "ctx"}>
              <span class="sign" aria-hidden="true">{l.op}</span>
              {l.text || " "}
            </div>
          ))}
        </Fragment>
      ))}
      {skippedAfter > 0 && <div class="hunk">{T.unchangedLines(skippedAfter)}</div>}
    </pre>
  );
}

