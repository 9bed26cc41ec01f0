// The open session's context usage: how much of the model's window the next request would
// take, as the server estimates it (or as the model last reported, when that is larger).
import type { ContextStatus } from "../bridge/protocol";
import { T } from "../texts";
import { useApp } from "./context";

export function contextUse(c: ContextStatus): { used: number; window: number; ratio: number | null } {
  const used = Math.max(c.estimatedTokens ?? 0, typeof c.lastInputTokens === "number" ? c.lastInputTokens : 0);
  const window = c.window > 0 ? c.window : 0;
  return { used, window, ratio: window ? Math.min(1, used / window) : null };
}

function fmt(n: number): string {
  return n >= 10000 ? `${(n / 1000).toFixed(n >= 100000 ? 0 : 1)}k` : String(n);
}

export function ContextGauge({ sessionId }: { sessionId: string }) {
  const app = useApp();
  const c = app.context.value[sessionId];
  // The place is kept while nothing is known yet, so the header never jumps.
  if (!c) return <span class="context-gauge" aria-hidden="true" />;
  const { used, window, ratio } = contextUse(c);
  const pct = ratio === null ? null : Math.round(ratio * 100);
  const level = ratio === null ? "" : ratio >= 0.9 ? " high" : ratio >= 0.7 ? " mid" : "";
  const text = pct === null ? T.tokenCount(fmt(used)) : `${pct}%`;
  const title = [
    `${T.contextUsage}${T.colon}${T.tokenCount(`${used}${window ? ` / ${window}` : ""}`)}`,
    ...(window ? [] : [T.contextUnknown]),
    ...(c.compactions ? [`${T.compactions} ${c.compactions}`] : []),
  ].join("\n");
  return (
    <span class={`context-gauge${level}`} title={title}>
      {pct !== null ? (
        <meter aria-label={T.contextUsage} min={0} max={window} value={Math.min(used, window)} low={window * 0.7} high={window * 0.9} optimum={0} />
      ) : null}
      <span class="small muted" aria-label={pct === null ? `${T.contextUsage} ${text}` : undefined}>{text}</span>
    </span>
  );
}
