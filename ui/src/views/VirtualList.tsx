// A windowed list for long transcripts: only the rows near the viewport exist in the DOM;
// the rest is two spacers sized from measured (or estimated) row heights. A row that grows
// while streaming needs no re-render of the list: the flow layout moves nothing above it,
// and the list keeps itself pinned to the bottom while the reader is there.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { T } from "../texts";
import { Icon } from "./icons";

interface Props {
  ids: string[];
  estimate?: number;
  overscan?: number;
  renderRow: (id: string) => ComponentChildren;
  label: string;
}

const FALLBACK_VIEWPORT = 900;

export function VirtualList({ ids, estimate = 96, overscan = 6, renderRow, label }: Props) {
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const pinned = useRef(true);
  const [view, setView] = useState({ top: 0, height: 0 });
  const [showJump, setShowJump] = useState(false);
  const frame = useRef(0);

  const heightOf = (id: string) => heights.current.get(id) ?? estimate;

  // Window from the scroll position: walk the heights once; n = 10,000 is cheap.
  const viewport = view.height || FALLBACK_VIEWPORT;
  let start = 0;
  let acc = 0;
  const n = ids.length;
  const pinnedStart = pinned.current;
  if (pinnedStart) {
    // At the bottom: fill the viewport backwards from the last row.
    let back = 0;
    start = n;
    while (start > 0 && back < viewport) back += heightOf(ids[--start]!);
    start = Math.max(0, start - overscan);
    for (let i = 0; i < start; i++) acc += heightOf(ids[i]!);
  } else {
    while (start < n && acc + heightOf(ids[start]!) < view.top) acc += heightOf(ids[start++]!);
    const back = Math.min(overscan, start);
    for (let i = 0; i < back; i++) acc -= heightOf(ids[--start]!);
  }
  const topSpace = acc;
  let end = start;
  let shown = 0;
  const limit = viewport + (pinnedStart ? 0 : view.top - topSpace);
  while (end < n && shown < limit + estimate * overscan) shown += heightOf(ids[end++]!);
  let bottomSpace = 0;
  for (let i = end; i < n; i++) bottomSpace += heightOf(ids[i]!);

  const measure = () => {
    const el = content.current;
    const s = scroller.current;
    if (!el || !s) return;
    // Rows above the reader's view that turn out taller or shorter than estimated would
    // push the view; the scroll position follows them so what the reader sees stays put.
    // offsetTop of a row is measured from the scroller (the nearest positioned ancestor).
    let shift = 0;
    for (const child of Array.from(el.children) as HTMLElement[]) {
      const id = child.dataset["rowId"];
      if (!id) continue;
      const h = child.offsetHeight;
      if (h <= 0) continue;
      const before = heights.current.get(id) ?? estimate;
      if (h !== before && child.offsetTop + h <= s.scrollTop + shift) shift += h - before;
      heights.current.set(id, h);
    }
    if (shift !== 0 && !pinned.current) s.scrollTop += shift;
  };

  const stick = () => {
    const s = scroller.current;
    if (s && pinned.current) s.scrollTop = s.scrollHeight;
  };

  useLayoutEffect(() => {
    measure();
    stick();
  });

  useEffect(() => {
    const s = scroller.current;
    const c = content.current;
    if (!s || !c) return;
    setView({ top: s.scrollTop, height: s.clientHeight });
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => {
      measure();
      stick();
    });
    ro.observe(c);
    const rs = new ResizeObserver(() => setView((v) => ({ ...v, height: s.clientHeight })));
    rs.observe(s);
    return () => {
      ro.disconnect();
      rs.disconnect();
    };
  }, []);

  const onScroll = () => {
    const s = scroller.current!;
    const atBottom = s.scrollHeight - s.scrollTop - s.clientHeight < 48;
    pinned.current = atBottom;
    if (showJump === atBottom) setShowJump(!atBottom);
    if (frame.current) return;
    const run = () => {
      frame.current = 0;
      setView({ top: s.scrollTop, height: s.clientHeight });
    };
    frame.current = typeof requestAnimationFrame === "function" ? requestAnimationFrame(run) : (setTimeout(run, 16) as unknown as number);
  };

  const jump = () => {
    pinned.current = true;
    setShowJump(false);
    stick();
    setView((v) => ({ ...v }));
  };

  return (
    <div class="vlist-wrap">
      <div class="vlist" ref={scroller} onScroll={onScroll} role="log" aria-label={label} aria-live="off" tabIndex={0}>
        <div style={{ height: `${topSpace}px` }} aria-hidden="true" />
        <div ref={content} class="vlist-content">
          {ids.slice(start, end).map((id) => (
            <div key={id} data-row-id={id} class="vrow">
              {renderRow(id)}
            </div>
          ))}
        </div>
        <div style={{ height: `${bottomSpace}px` }} aria-hidden="true" />
      </div>
      {showJump && (
        <button class="jump" onClick={jump} aria-label={T.jumpToLatest} title={T.jumpToLatest}>
          <Icon name="down" />
        </button>
      )}
    </div>
  );
}
