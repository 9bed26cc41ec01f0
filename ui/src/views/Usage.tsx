// Token usage over a period: totals, a bar chart per model and the busiest sessions.
import { useEffect, useRef, useState } from "preact/hooks";
import type UPlot from "uplot";
import type { UsageSummary } from "../bridge/protocol";
import { localDate } from "../state/dateFormat";
import { plainTitle } from "../state/sessionList";
import { Icon } from "./icons";
import { ToolName } from "./ToolName";
import { T } from "../texts";
import { useApp } from "./context";

const PERIODS = [1, 7, 30, 90];

// The chart library is loaded when a chart is first drawn: the first view needs none of it.
let plotLibrary: Promise<typeof UPlot> | null = null;
function loadPlot() {
  return (plotLibrary ??= import("uplot").then((m) => m.default));
}

/** Draws a chart into `el` once the library is here; the cleanup also covers a chart not yet drawn. */
function drawLater(el: HTMLElement, draw: (uPlot: typeof UPlot, el: HTMLElement) => () => void) {
  let gone = false;
  let undraw: (() => void) | null = null;
  loadPlot().then(
    (uPlot) => {
      if (!gone) undraw = draw(uPlot, el);
    },
    () => {
      plotLibrary = null; // the tables stand alone; the next drawing tries again
    },
  );
  return () => {
    gone = true;
    undraw?.();
  };
}

function fmt(n: number) {
  return n >= 1e6 ? `${(n / 1e6).toFixed(2)}M` : n >= 1e4 ? `${(n / 1e3).toFixed(1)}k` : String(n);
}

function ModelChart({ models }: { models: UsageSummary["models"] }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el || !models.length || typeof window.matchMedia !== "function") return;
    if (!document.createElement("canvas").getContext("2d")) return; // no canvas: the tables stand alone
    return drawLater(el, (uPlot, el) => {
      const xs = models.map((_, i) => i);
      const bars = uPlot.paths.bars ? uPlot.paths.bars({ size: [0.6, 64] }) : undefined;
      const css = getComputedStyle(document.documentElement);
      const accent = css.getPropertyValue("--accent").trim() || "#3b6fd8";
      const accent2 = css.getPropertyValue("--accent-2").trim() || "#9a6fd8";
      const fg = css.getPropertyValue("--muted").trim() || "#888";
      const plot = new uPlot(
        {
          width: Math.max(320, el.clientWidth || 640),
          height: 240,
          scales: { x: { time: false, range: [-0.5, models.length - 0.5] } },
          axes: [
            { stroke: fg, values: (_u, ticks) => ticks.map((t) => models[t]?.model ?? ""), splits: () => xs },
            { stroke: fg, values: (_u, ticks) => ticks.map(fmt), size: 60 },
          ],
          series: [
            { label: T.model, value: (_u: UPlot, v: number | null) => (v == null ? "--" : models[v]?.model ?? "") },
            { label: T.inputTokens, fill: accent, stroke: accent, paths: bars, points: { show: false } },
            { label: T.outputTokens, fill: accent2, stroke: accent2, paths: bars, points: { show: false } },
          ],
          legend: { show: true },
        },
        [xs, models.map((m) => m.input), models.map((m) => m.output)],
        el,
      );
      const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(() => plot.setSize({ width: Math.max(320, el.clientWidth), height: 240 })) : null;
      ro?.observe(el);
      return () => {
        ro?.disconnect();
        plot.destroy();
      };
    });
  }, [models]);
  return <div ref={ref} class="chart" role="img" aria-label={T.modelTokens} />;
}

function DayChart({ days }: { days: NonNullable<UsageSummary["days"]> }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el || !days.length || typeof window.matchMedia !== "function") return;
    if (!document.createElement("canvas").getContext("2d")) return;
    return drawLater(el, (uPlot, el) => {
      const xs = days.map((d) => Date.parse(`${d.day}T12:00:00`) / 1000);
      const css = getComputedStyle(document.documentElement);
      const accent = css.getPropertyValue("--accent").trim() || "#2d3a8c";
      const accent2 = css.getPropertyValue("--accent-2").trim() || "#8a55c9";
      const fg = css.getPropertyValue("--muted").trim() || "#888";
      const bars = uPlot.paths.bars ? uPlot.paths.bars({ size: [0.7, 40] }) : undefined;
      const plot = new uPlot(
        {
          width: Math.max(320, el.clientWidth || 640),
          height: 220,
          axes: [
            { stroke: fg, values: (_u, ticks) => ticks.map((t) => { const d = new Date(t * 1000); return `${d.getMonth() + 1}/${d.getDate()}`; }) },
            { stroke: fg, values: (_u, ticks) => ticks.map(fmt), size: 60 },
          ],
          series: [
            { label: T.date, value: (_u: UPlot, v: number | null) => (v == null ? "--" : localDate(new Date(v * 1000), T.locale)) },
            { label: T.inputTokens, fill: accent, stroke: accent, paths: bars, points: { show: false } },
            { label: T.outputTokens, fill: accent2, stroke: accent2, paths: bars, points: { show: false } },
          ],
        },
        [xs, days.map((d) => d.input), days.map((d) => d.output)],
        el,
      );
      const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(() => plot.setSize({ width: Math.max(320, el.clientWidth), height: 220 })) : null;
      ro?.observe(el);
      return () => {
        ro?.disconnect();
        plot.destroy();
      };
    });
  }, [days]);
  return <div ref={ref} class="chart" role="img" aria-label={T.dailyTokens} />;
}

type SessionRow = UsageSummary["sessions"][number];

/** One conversation's row: its versions' figures added up, and the versions themselves on demand. */
function ConversationUsage({ root, rows }: { root: string; rows: SessionRow[] }) {
  const app = useApp();
  const [open, setOpen] = useState(false);
  const listed = app.sessions.value;
  const first = rows[0]!;
  if (rows.length < 2 && first.sessionId === root) return <tr><td>{first.title || first.sessionId}</td><td>{fmt(first.total)}</td><td>{first.calls}</td></tr>;
  // A version stands under its conversation's name: the first version's title.
  const head = listed.find((s) => s.id === root);
  const title = (head && plainTitle(head.title)) || first.title || first.sessionId;
  const total = rows.reduce((n, r) => n + r.total, 0);
  const calls = rows.reduce((n, r) => n + r.calls, 0);
  if (rows.length < 2) return <tr><td>{title}</td><td>{fmt(total)}</td><td>{calls}</td></tr>;
  const { ids } = app.forks.versions(root, listed);
  return (
    <>
      <tr class="usage-conversation">
        <td>
          <button type="button" class="link" aria-expanded={open} onClick={() => setOpen(!open)}>
            <Icon name={open ? "chevronDown" : "chevronRight"} size={14} />
            {title}
          </button>
          <span class="tag versions-count">{T.versionCount(rows.length)}</span>
        </td>
        <td>{fmt(total)}</td>
        <td>{calls}</td>
      </tr>
      {open && rows.map((r) => {
        const at = ids.indexOf(r.sessionId);
        const name = at < 0 ? r.title || r.sessionId : T.versionOf(at + 1, ids.length);
        return (
          <tr key={r.sessionId} class="usage-version">
            <td>
              <button type="button" class="link" aria-label={`${T.openVersion} ${title} ${name}`} onClick={() => void app.openSession(r.sessionId)}>
                {name}
              </button>
            </td>
            <td>{fmt(r.total)}</td>
            <td>{r.calls}</td>
          </tr>
        );
      })}
    </>
  );
}

/**
 * The busiest sessions, a conversation's versions counted as the one conversation they are
 * (the older versions would otherwise stand as rows of the same name), busiest first.
 */
function SessionUsage({ rows }: { rows: SessionRow[] }) {
  const app = useApp();
  const sum = (g: { rows: SessionRow[] }) => g.rows.reduce((n, r) => n + r.total, 0);
  const groups = app.forks.group(rows, (r) => r.sessionId, app.sessions.value).sort((a, b) => sum(b) - sum(a));
  return (
    <table class="table">
      <caption>{T.sessions}</caption>
      <thead><tr><th scope="col">{T.sessions}</th><th scope="col">{T.totalTokens}</th><th scope="col">{T.modelCalls}</th></tr></thead>
      <tbody>
        {groups.map((g) => <ConversationUsage key={g.root} root={g.root} rows={g.rows} />)}
      </tbody>
    </table>
  );
}

export function UsageView() {
  const app = useApp();
  const [days, setDays] = useState(30);
  const [data, setData] = useState<UsageSummary | null>(null);
  useEffect(() => {
    void app.guard(() => app.requests.usageSummary({ days })).then((r) => r && setData(r));
  }, [days]);
  const t = data?.totals;
  return (
    <div class="settings">
      <h2>{T.usage}</h2>
      <div class="segmented" role="radiogroup" aria-label={T.period}>
        {PERIODS.map((d) => (
          <button key={d} role="radio" aria-checked={d === days} class={d === days ? "active" : ""} onClick={() => setDays(d)}>
            {T.days(d)}
          </button>
        ))}
      </div>
      {!data && <p class="muted">{T.loading}</p>}
      {t && (
        <>
          <dl class="stats">
            <div><dt>{T.totalTokens}</dt><dd>{fmt(t.total)}</dd></div>
            <div><dt>{T.inputTokens}</dt><dd>{fmt(t.input)}</dd></div>
            <div><dt>{T.outputTokens}</dt><dd>{fmt(t.output)}</dd></div>
            <div><dt>{T.modelCalls}</dt><dd>{t.modelCalls}{t.modelFailed ? T.failedCount(t.modelFailed) : ""}</dd></div>
            <div><dt>{T.toolCalls}</dt><dd>{t.toolCalls}{t.toolFailed ? T.failedCount(t.toolFailed) : ""}</dd></div>
            <div><dt>{T.sessions}</dt><dd>{t.sessions}</dd></div>
          </dl>
          {data!.models.length === 0 && <p class="muted">{T.noUsage}</p>}
          {data!.days && data!.days.some((d) => d.input + d.output > 0) && (
            <section>
              <h3>{T.dailyTokens}</h3>
              <DayChart days={data!.days} />
            </section>
          )}
          {data!.models.length > 0 && (
            <section>
              <h3>{T.model}</h3>
              <ModelChart models={data!.models} />
            </section>
          )}
          {data!.sessions.length > 0 && <SessionUsage rows={data!.sessions} />}
          {data!.tools.length > 0 && (
            <table class="table">
              <caption>{T.toolCalls}</caption>
              <thead><tr><th scope="col">{T.tool}</th><th scope="col">{T.toolCalls}</th><th scope="col">{T.failed}</th><th scope="col">{T.averageDuration}</th></tr></thead>
              <tbody>
                {data!.tools.map((x) => (
                  <tr key={x.tool + x.source}><td><ToolName name={x.tool} class="" /></td><td>{x.calls}</td><td>{x.failed}</td><td>{T.durationMs(x.avgMs)}</td></tr>
                ))}
              </tbody>
            </table>
          )}
        </>
      )}
    </div>
  );
}
