import { render } from "preact";
import { act } from "preact/test-utils";
import { rowWindow, VirtualList } from "../src/views/VirtualList";

// Rows that intersect the view [top, top + viewport).
function visible(heights: number[], top: number, viewport: number): number[] {
  const out: number[] = [];
  let y = 0;
  heights.forEach((h, i) => {
    if (y + h > top && y < top + viewport) out.push(i);
    y += h;
  });
  return out;
}

const sum = (a: number[]) => a.reduce((x, y) => x + y, 0);

describe("the transcript's row window", () => {
  const viewport = 900;
  const overscan = 6;
  // Heights in pixels; the transcripts of the cases are what the page gets from long sessions.
  const cases: { name: string; heights: number[] }[] = [
    // Tall answers first, then a short exchange (user message, question card, its answer).
    { name: "tall rows above short newest rows", heights: [...Array(12).fill(800), 40, 60, 40, 220, 40, 80] },
    { name: "alternating tall and short rows", heights: Array.from({ length: 40 }, (_, i) => (i % 2 ? 1600 : 36)) },
    { name: "one huge row above many small ones", heights: [20000, ...Array(30).fill(30)] },
    { name: "even rows", heights: Array(120).fill(96) },
    { name: "fewer rows than the view holds", heights: [50, 50, 50] },
  ];

  it.each(cases)("draws every row down to the newest at the bottom: $name", ({ heights }) => {
    const w = rowWindow(heights.length, (i) => heights[i]!, { top: 0, viewport, pinned: true, overscan });
    const total = sum(heights);
    expect(w.end).toBe(heights.length);
    expect(w.bottomSpace).toBe(0);
    expect(w.topSpace).toBe(sum(heights.slice(0, w.start)));
    // Everything the bottom of the list shows is drawn.
    for (const i of visible(heights, Math.max(0, total - viewport), viewport)) {
      expect(i).toBeGreaterThanOrEqual(w.start);
      expect(i).toBeLessThan(w.end);
    }
  });

  it.each(cases)("draws every row the view shows wherever it is scrolled: $name", ({ heights }) => {
    const total = sum(heights);
    for (let top = 0; top <= Math.max(0, total - viewport); top += 37) {
      const w = rowWindow(heights.length, (i) => heights[i]!, { top, viewport, pinned: false, overscan });
      const seen = visible(heights, top, viewport);
      expect(w.start).toBeLessThanOrEqual(seen[0]!);
      expect(w.end).toBeGreaterThan(seen[seen.length - 1]!);
      // The rows kept beyond the view are the overscan, no more.
      expect(seen[0]! - w.start).toBeLessThanOrEqual(overscan);
      expect(w.end - 1 - seen[seen.length - 1]!).toBeLessThanOrEqual(overscan);
      expect(w.topSpace).toBe(sum(heights.slice(0, w.start)));
      expect(w.bottomSpace).toBe(sum(heights.slice(w.end)));
    }
  });

  it("draws nothing for an empty transcript", () => {
    expect(rowWindow(0, () => 96, { top: 0, viewport, pinned: true, overscan })).toEqual({ start: 0, end: 0, topSpace: 0, bottomSpace: 0 });
  });
});

// The list in a page without layout: the scroller's box is given by hand, and its scroll
// position clamps as a browser's does.
describe("following the newest rows", () => {
  function mount() {
    const host = document.createElement("div");
    document.body.appendChild(host);
    const ids = Array.from({ length: 40 }, (_, i) => `r${i}`);
    let sent = 0;
    const draw = () => render(<VirtualList ids={ids} label="transcript" follow={sent} renderRow={(id) => <p>{id}</p>} />, host);
    act(() => {
      draw();
    });
    const list = host.querySelector(".vlist") as HTMLDivElement;
    let top = 0;
    const height = 5000;
    const client = 500;
    Object.defineProperty(list, "scrollHeight", { get: () => height });
    Object.defineProperty(list, "clientHeight", { get: () => client });
    Object.defineProperty(list, "scrollTop", {
      get: () => top,
      set: (v: number) => {
        top = Math.max(0, Math.min(v, height - client));
      },
    });
    // Following starts at the bottom.
    act(() => {
      list.scrollTop = height;
      list.dispatchEvent(new Event("scroll"));
    });
    const moveTo = (v: number) =>
      act(() => {
        top = v;
        list.dispatchEvent(new Event("scroll"));
      });
    const jumpShown = () => !!host.querySelector("button.jump");
    // The user sends a message.
    const send = () =>
      act(() => {
        sent += 1;
        draw();
      });
    return { host, list, moveTo, jumpShown, send };
  }

  afterEach(() => {
    document.body.innerHTML = "";
  });

  it("goes on following when the view moves up by itself", () => {
    const { moveTo, jumpShown } = mount();
    moveTo(3000);
    expect(jumpShown()).toBe(false);
  });

  it.each([
    ["a turn of the wheel", (l: HTMLElement) => l.dispatchEvent(new WheelEvent("wheel", { deltaY: 40, bubbles: true }))],
    ["a key", (l: HTMLElement) => l.dispatchEvent(new KeyboardEvent("keydown", { key: "PageUp", bubbles: true }))],
    ["a drag of the scroll bar", (l: HTMLElement) => l.dispatchEvent(new Event("pointerdown", { bubbles: true }))],
  ])("stops following when the reader moves the view up with %s", (_name, input) => {
    const { list, moveTo, jumpShown } = mount();
    act(() => {
      input(list);
    });
    moveTo(3000);
    expect(jumpShown()).toBe(true);
    window.dispatchEvent(new Event("pointerup"));
  });
  // The engine animates a wheel notch or a page key: its first frames land inside the band at
  // the bottom, where following again would pull the view back before it got anywhere.
  it.each([
    ["a wheel notch up", (l: HTMLElement) => l.dispatchEvent(new WheelEvent("wheel", { deltaY: -77, bubbles: true }))],
    ["PageUp", (l: HTMLElement) => l.dispatchEvent(new KeyboardEvent("keydown", { key: "PageUp", bubbles: true }))],
    ["ArrowUp", (l: HTMLElement) => l.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowUp", bubbles: true }))],
  ])("stops following at once with %s and goes on only back at the bottom", (_name, input) => {
    const { list, moveTo, jumpShown } = mount();
    act(() => {
      input(list);
    });
    expect(jumpShown()).toBe(true);
    for (const frame of [4490, 4460, 4423]) {
      moveTo(frame);
      expect(jumpShown()).toBe(true);
      expect(list.scrollTop).toBe(frame);
    }
    // Back down into the band: following again.
    moveTo(4480);
    expect(jumpShown()).toBe(false);
  });

  it("goes on following when a click away from the list comes just before the view moves up", () => {
    const { moveTo, jumpShown } = mount();
    const card = document.createElement("button");
    document.body.appendChild(card);
    act(() => {
      card.dispatchEvent(new Event("pointerdown", { bubbles: true }));
      card.dispatchEvent(new Event("pointerup", { bubbles: true }));
    });
    // The list grows taller as the card goes, and its scroll position is clamped upwards.
    moveTo(3000);
    expect(jumpShown()).toBe(false);
  });

  it("follows again, down at the newest rows, when the user sends a message", () => {
    const { list, moveTo, jumpShown, send } = mount();
    act(() => {
      list.dispatchEvent(new WheelEvent("wheel", { deltaY: -77, bubbles: true }));
    });
    moveTo(1000);
    expect(jumpShown()).toBe(true);
    send();
    expect(jumpShown()).toBe(false);
    expect(list.scrollTop).toBe(4500);
  });

  it("leaves a key typed into a field of a row to the field", () => {
    const { host, list, jumpShown } = mount();
    const field = document.createElement("textarea");
    list.querySelector(".vrow")!.appendChild(field);
    act(() => {
      field.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowUp", bubbles: true }));
    });
    expect(jumpShown()).toBe(false);
    host.remove();
  });
});

describe("a list that is gone", () => {
  // Switching sessions removes the transcript's list while the engine may still deliver a
  // scroll or a wheel it queued for it, and a frame the list asked for may still be due.
  it.each([
    ["a scroll", (l: HTMLElement) => l.dispatchEvent(new Event("scroll"))],
    ["a turn of the wheel", (l: HTMLElement) => l.dispatchEvent(new WheelEvent("wheel", { deltaY: -40, bubbles: true }))],
  ])("takes %s that arrives after it was removed without a script error", (_name, input) => {
    const host = document.createElement("div");
    document.body.appendChild(host);
    const ids = Array.from({ length: 50 }, (_, i) => `r${i}`);
    act(() => {
      render(<VirtualList ids={ids} label="transcript" renderRow={(id) => <p>{id}</p>} />, host);
    });
    const list = host.querySelector(".vlist") as HTMLElement;
    act(() => {
      list.dispatchEvent(new Event("scroll"));
    });
    act(() => {
      render(null, host);
    });
    const errors: unknown[] = [];
    const onError = (e: ErrorEvent) => {
      errors.push(e.error ?? e.message);
      e.preventDefault();
    };
    window.addEventListener("error", onError);
    try {
      act(() => {
        input(list);
      });
    } catch (e) {
      errors.push(e);
    } finally {
      window.removeEventListener("error", onError);
    }
    expect(errors).toEqual([]);
    document.body.innerHTML = "";
  });
});
