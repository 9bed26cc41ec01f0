// The Markdown renderer (markdown-it, highlight.js, DOMPurify) is more than half of the page's
// code, and the first view shows no model output: it comes in a chunk of its own, loaded
// right after the first view is on screen. A text drawn before it has arrived is shown as
// plain, escaped text and drawn again, formatted, once `ready` turns true.
import { signal, type ReadonlySignal } from "@preact/signals";

type Renderer = { renderMarkdown(source: string): string };

export type MarkdownLoader = {
  /** True once the renderer is here; reading it in a component redraws that component then. */
  readonly ready: ReadonlySignal<boolean>;
  /** Starts loading the renderer (once); resolves when it is here. */
  load(): Promise<void>;
  /** Untrusted Markdown to sanitised HTML; plain escaped text until the renderer is here. */
  render(source: string): string;
  /**
   * The same for a finished text, whose HTML is kept for a while: a row that the transcript
   * draws again (scrolled back into view, its session opened again) takes it from here instead
   * of being parsed, highlighted and sanitised once more.
   */
  renderKept(source: string): string;
};

// What the kept HTML may hold: the texts of a few sessions' screens, never a whole long history.
const KEPT_TEXTS = 200;
const KEPT_CHARS = 4_000_000;
const KEPT_TEXT_CHARS = 200_000;

const ESCAPES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

/** Untrusted text as HTML that shows it as it is, line breaks kept. */
export function plainHtml(source: string): string {
  return source.trim() ? `<div class="plain">${source.replace(/[&<>"']/g, (c) => ESCAPES[c]!)}</div>` : "";
}

export function markdownLoader(fetch: () => Promise<Renderer>): MarkdownLoader {
  const ready = signal(false);
  let renderer: Renderer | null = null;
  let pending: Promise<void> | null = null;
  // Least recently drawn first; a hit moves the text to the end.
  const kept = new Map<string, string>();
  let keptChars = 0;
  const load = () =>
    (pending ??= fetch().then(
      (r) => {
        renderer = r;
        ready.value = true;
      },
      (err) => {
        // A failed load is tried again on the next text drawn.
        pending = null;
        throw err;
      },
    ));
  return {
    ready,
    load,
    render(source) {
      if (renderer) return renderer.renderMarkdown(source);
      load().catch(() => undefined);
      return plainHtml(source);
    },
    renderKept(source) {
      if (!renderer || source.length > KEPT_TEXT_CHARS) return this.render(source);
      const hit = kept.get(source);
      if (hit !== undefined) {
        kept.delete(source);
        kept.set(source, hit);
        return hit;
      }
      const html = renderer.renderMarkdown(source);
      kept.set(source, html);
      keptChars += source.length + html.length;
      for (const [oldest, oldHtml] of kept) {
        if (kept.size <= KEPT_TEXTS && keptChars <= KEPT_CHARS) break;
        kept.delete(oldest);
        keptChars -= oldest.length + oldHtml.length;
      }
      return html;
    },
  };
}

/** The page's own loader: the renderer's chunk. */
export const markdown = markdownLoader(() => import("./render"));

/**
 * Clicks on links inside rendered model output: the page never navigates; the host opens
 * http(s) and mailto links in the system browser.
 */
export function interceptLinks(ev: MouseEvent, open: (url: string) => void) {
  const a = (ev.target as Element | null)?.closest?.("a");
  if (!a) return;
  ev.preventDefault();
  const href = a.getAttribute("href") ?? "";
  if (/^(https?:|mailto:)/i.test(href)) open(href);
}
