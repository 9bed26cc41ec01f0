// Model output is untrusted: Markdown is turned into HTML by markdown-it with raw HTML off,
// then sanitised by DOMPurify with a strict allow-list. Links keep only safe schemes and are
// opened by the host, never by the page.
import MarkdownIt from "markdown-it";
import DOMPurify from "dompurify";
import hljs from "highlight.js/lib/common";
import { T } from "../texts";

const md: MarkdownIt = new MarkdownIt({
  html: false,
  linkify: true,
  breaks: false,
  highlight(code: string, lang: string): string {
    const language = lang && hljs.getLanguage(lang) ? lang : "";
    const label = codeLabel(lang);
    try {
      const out = language ? hljs.highlight(code, { language, ignoreIllegals: true }).value : md.utils.escapeHtml(code);
      return `<pre class="code">${label}<code class="hljs${language ? " language-" + language : ""}">${out}</code></pre>`;
    } catch {
      return `<pre class="code">${label}<code>${md.utils.escapeHtml(code)}</code></pre>`;
    }
  },
});
// Only what is written as an address becomes a link (a scheme, "www." or an e-mail address): a
// file name such as "plan.md" or "main.rs" is a name, not a host to open in the browser.
const linkMatches = md.linkify.match.bind(md.linkify);
md.linkify.match = (text: string) =>
  (linkMatches(text) ?? []).filter((m) => m.schema !== "" || /^www\./i.test(m.raw));

/** The fence's language, as the model named it, above the code (whether or not it is highlighted). */
function codeLabel(lang: string): string {
  const name = lang.trim().split(/\s+/)[0] ?? "";
  if (!name) return "";
  const shown = name.length > 24 ? name.slice(0, 24) + "…" : name;
  return `<span class="code-lang">${md.utils.escapeHtml(shown)}</span>`;
}

const SAFE_URL = /^(https?:|mailto:|#)/i;
// Images in model output come only inline: a remote image would let text planted in a page
// or a file the agent read send data away as the window loads it.
const SAFE_IMAGE = /^data:image\/(png|jpe?g|gif|webp);base64,/i;
md.validateLink = (url: string) => SAFE_URL.test(url.trim()) || SAFE_IMAGE.test(url.trim());

// A remote image is shown as a link to it instead.
md.renderer.rules.image = (tokens, idx) => {
  const t = tokens[idx]!;
  const src = t.attrGet("src") ?? "";
  const alt = md.utils.escapeHtml(t.content || src);
  if (SAFE_IMAGE.test(src)) return `<img src="${md.utils.escapeHtml(src)}" alt="${alt}">`;
  return SAFE_URL.test(src) ? `<a href="${md.utils.escapeHtml(src)}">${T.imageLink} ${alt}</a>` : alt;
};

let hooked = false;
function purifier() {
  if (!hooked) {
    DOMPurify.addHook("afterSanitizeAttributes", (node) => {
      const el = node as Element;
      // Only the highlighter's own classes survive: model output must not borrow the page's
      // styles to draw something that looks like an approval card or a system notice.
      const cls = el.getAttribute?.("class");
      if (cls !== null && cls !== undefined) {
        const kept = cls.split(/\s+/).filter((c) => /^(hljs(-[a-z_]+)*|language-[a-z0-9_+-]+|code|code-lang)$/.test(c));
        if (kept.length) el.setAttribute("class", kept.join(" "));
        else el.removeAttribute("class");
      }
      if (el.tagName === "A") {
        const href = el.getAttribute("href") ?? "";
        if (!SAFE_URL.test(href.trim())) el.removeAttribute("href");
        el.setAttribute("rel", "noopener noreferrer");
        el.removeAttribute("target");
      }
      if (el.tagName === "IMG") {
        const src = el.getAttribute("src") ?? "";
        if (!SAFE_IMAGE.test(src.trim())) el.removeAttribute("src");
        el.setAttribute("loading", "lazy");
      }
    });
    hooked = true;
  }
  return DOMPurify;
}

const PURIFY_CONFIG = {
  ALLOWED_TAGS: ["a", "b", "blockquote", "br", "code", "del", "em", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "i",
    "img", "li", "ol", "p", "pre", "s", "span", "strong", "sub", "sup", "table", "tbody", "td", "th", "thead", "tr", "ul"],
  ALLOWED_ATTR: ["href", "src", "alt", "title", "class", "start", "align"],
  ALLOW_DATA_ATTR: false,
  FORBID_ATTR: ["style"],
};

/** Untrusted Markdown to sanitised HTML. */
export function renderMarkdown(source: string): string {
  const html = md.render(source);
  return purifier().sanitize(html, PURIFY_CONFIG) as unknown as string;
}
