// A windowed list for long transcripts: only the rows near the viewport exist in the DOM;
// the rest is two spacers sized from measured (or estimated) row heights. A row that grows
// while streaming needs no re-render of the list: the flow layout moves nothing above it,
// and the list keeps itself pinned to the bottom until the reader scrolls up.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { ComponentChildren, RefObject } from "preact";
import { T } from "../texts";
import { Icon } from "./icons";

interface Props {
  ids: string[];
  estimate?: number;
  overscan?: number;
  renderRow: (id: string) => ComponentChildren;
  label: string;
  /** changes each time the user sends a message: the view goes to the newest rows and follows them */
  follow?: number;
}

const FALLBACK_VIEWPORT = 900;

export interface RowWindow {
  start: number;
  end: number;
  topSpace: number;
  bottomSpace: number;
}

export interface WindowInput {
  /** scroll position of the view (ignored while pinned) */
  top: number;
  viewport: number;
  /** the reader follows the newest rows */
  pinned: boolean;
  /** rows kept in the DOM beyond the visible ones, on each side */
  overscan: number;
}

/**
 * The rows to draw: the visible ones plus `overscan` rows on either side. The rows kept above
 * the view never use up the room of the visible ones, however tall they are; and at the bottom
 * everything down to the newest row is drawn.
 */
export function rowWindow(n: number, heightAt: (i: number) => number, w: WindowInput): RowWindow {
  let first: number;
  let end: number;
  if (w.pinned) {
    // Fill the viewport backwards from the newest row.
    first = n;
    let back = 0;
    while (first > 0 && back < w.viewport) back += heightAt(--first);
    end = n;
  } else {
    first = 0;
    let acc = 0;
    while (first < n - 1 && acc + heightAt(first) <= w.top) acc += heightAt(first++);
    end = first;
    while (end < n && acc < w.top + w.viewport) acc += heightAt(end++);
    end = Math.min(n, end + w.overscan);
  }
  const start = Math.max(0, first - w.overscan);
  let topSpace = 0;
  for (let i = 0; i < start; i++) topSpace += heightAt(i);
  let bottomSpace = 0;
  for (let i = end; i < n; i++) bottomSpace += heightAt(i);
  return { start, end, topSpace, bottomSpace };
}

/** How close (ms) to the reader's last wheel, key or pointer a move upwards counts as theirs. */
const READER_WINDOW_MS = 1000;

/**
 * When the reader last turned the wheel, pressed a key or held a pointer on the list: only
 * then is a move upwards theirs. The view also moves up by itself (a row drawn shorter once
 * the Markdown renderer arrives, a layout pass that clamps the scroll position on a slow
 * machine, the list growing taller when a card under it goes), and that must not stop the
 * following. A click elsewhere in the window (a card's button) is not the reader's.
 */
function useReaderIntent(scroller: RefObject<HTMLDivElement>) {
  const readerAt = useRef(-Infinity);
  const holding = useRef(false);
  useEffect(() => {
    const s = scroller.current;
    if (!s) return;
    // A drag of the scroll bar: the reader's from a press on the list until the pointer is
    // let go anywhere.
    const release = () => {
      if (!holding.current) return;
      holding.current = false;
      readerAt.current = performance.now();
    };
    const hold = () => {
      holding.current = true;
      readerAt.current = performance.now();
    };
    s.addEventListener("pointerdown", hold);
    window.addEventListener("pointerup", release, true);
    window.addEventListener("pointercancel", release, true);
    return () => {
      s.removeEventListener("pointerdown", hold);
      window.removeEventListener("pointerup", release, true);
      window.removeEventListener("pointercancel", release, true);
    };
  }, []);
  return {
    /** the reader acted on the list just now */
    touched: () => void (readerAt.current = performance.now()),
    /** a move of the view now would be the reader's */
    byReader: () => holding.current || performance.now() - readerAt.current < READER_WINDOW_MS,
  };
}

/**
 * The rows' measured heights, and the scroll position kept where the reader wants it: at the
 * bottom while following the newest rows (`pinned`), else still while rows above change.
 */
function useRowHeights(scroller: RefObject<HTMLDivElement>, content: RefObject<HTMLDivElement>, estimate: number) {
  const heights = useRef(new Map<string, number>());
  // Following the newest rows until the reader scrolls up; the last scroll position tells a
  // scroll of the reader's (upwards) from content that grew under a still view.
  const pinned = useRef(true);
  const lastTop = useRef(0);

  const heightOf = (id: string) => heights.current.get(id) ?? estimate;

  const measure = () => {
    const el = content.current;
    const s = scroller.current;
    if (!el || !s) return;
    // Rows above the reader's view that turn out taller or shorter than estimated would
    // push the view; the scroll position follows them so what the reader sees stays put.
    // A row's place is taken from the scroller's box: the contained row list is an offset
    // parent of its own in WebKit, so offsetTop would not count the space above the list.
    let shift = 0;
    const viewTop = s.getBoundingClientRect().top;
    for (const child of Array.from(el.children) as HTMLElement[]) {
      const id = child.dataset["rowId"];
      if (!id) continue;
      const h = child.offsetHeight;
      if (h <= 0) continue;
      const before = heights.current.get(id) ?? estimate;
      // Its bottom edge before the rows above it and itself changed, relative to the view.s top.
      if (h !== before && child.getBoundingClientRect().top - viewTop - shift + before <= 0) shift += h - before;
      heights.current.set(id, h);
    }
    if (shift !== 0 && !pinned.current) {
      s.scrollTop += shift;
      lastTop.current = s.scrollTop;
    }
  };

  const stick = () => {
    const s = scroller.current;
    if (!s || !pinned.current) return;
    s.scrollTop = s.scrollHeight;
    lastTop.current = s.scrollTop;
  };

  return { heightOf, measure, stick, pinned, lastTop };
}

/**
 * What the reader's moves do to the following of the newest rows: a move upwards of the
 * reader's (the wheel, a key, the scroll bar) stops it, and going back down to the bottom
 * resumes it; "jump" resumes it at once. `moved` is told of every move of the view.
 */
function useFollowing(
  scroller: RefObject<HTMLDivElement>,
  pinned: { current: boolean },
  lastTop: { current: number },
  stick: () => void,
  moved: () => void,
) {
  const reader = useReaderIntent(scroller);
  const [showJump, setShowJump] = useState(false);

  const follow = (on: boolean) => {
    if (pinned.current !== on) setShowJump(!on);
    pinned.current = on;
  };

  // The engine may still deliver a scroll or a wheel it queued for a list already removed.
  const onScroll = () => {
    const s = scroller.current;
    if (!s) return;
    const top = s.scrollTop;
    // Only the reader moves the view up: a row that grew since the last stick leaves the view
    // short of the bottom without moving it, and following goes on. A move of the reader's
    // upwards stops the following even inside the band at the bottom: the engine animates a
    // wheel notch or a page key, and its first frames land there; following again then would
    // pull the view back before it got anywhere. Following resumes when the view goes down
    // into the band at the bottom.
    const up = top < lastTop.current - 1;
    const down = top > lastTop.current + 1;
    const gap = s.scrollHeight - top - s.clientHeight;
    if (up && reader.byReader()) follow(false);
    else if (down && gap < 48) follow(true);
    lastTop.current = top;
    moved();
  };

  // The reader asks to look back: the following stops at once, before the view has moved, so
  // no stick in between undoes the first step.
  const leave = () => {
    const s = scroller.current;
    if (s && pinned.current && s.scrollTop > 0) follow(false);
  };

  const onWheel = (e: WheelEvent) => {
    reader.touched();
    if (e.deltaY < 0) leave();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    reader.touched();
    // Keys typed into a field inside a row move its caret, not the list.
    const t = e.target as HTMLElement | null;
    if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
    if (e.key === "PageUp" || e.key === "ArrowUp" || e.key === "Home" || (e.key === " " && e.shiftKey)) leave();
  };

  const jump = () => {
    follow(true);
    stick();
    moved();
  };

  return { showJump, onScroll, onWheel, onKeyDown, jump };
}

export function VirtualList({ ids, estimate = 96, overscan = 6, renderRow, label, follow = 0 }: Props) {
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const { heightOf, measure, stick, pinned, lastTop } = useRowHeights(scroller, content, estimate);
  const [view, setView] = useState({ top: 0, height: 0 });
  const frame = useRef(0);
  // The view moved: the rows drawn follow it on the next frame.
  const moved = () => {
    const s = scroller.current;
    if (!s || frame.current) return;
    const run = () => {
      frame.current = 0;
      setView({ top: s.scrollTop, height: s.clientHeight });
    };
    frame.current = typeof requestAnimationFrame === "function" ? requestAnimationFrame(run) : (setTimeout(run, 16) as unknown as number);
  };
  const { showJump, onScroll, onWheel, onKeyDown, jump } = useFollowing(scroller, pinned, lastTop, stick, moved);

  // Window from the scroll position: walk the heights once; n = 10,000 is cheap.
  const { start, end, topSpace, bottomSpace } = rowWindow(ids.length, (i) => heightOf(ids[i]!), {
    top: view.top,
    viewport: view.height || FALLBACK_VIEWPORT,
    pinned: pinned.current,
    overscan,
  });

  useLayoutEffect(() => {
    measure();
    stick();
  });

  // A message the user sends is followed wherever the reader had scrolled, as its answer is.
  const sent = useRef(follow);
  useLayoutEffect(() => {
    if (sent.current === follow) return;
    sent.current = follow;
    jump();
  }, [follow]);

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

  // A frame still due when the list goes would set the view of a list that is gone.
  useEffect(
    () => () => {
      if (!frame.current) return;
      if (typeof cancelAnimationFrame === "function") cancelAnimationFrame(frame.current);
      else clearTimeout(frame.current);
      frame.current = 0;
    },
    [],
  );

  return (
    <div class="vlist-wrap">
      <div class="vlist" ref={scroller} onScroll={onScroll} onWheel={onWheel} onKeyDown={onKeyDown} role="log" aria-label={label} aria-live="off" tabIndex={0}>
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
