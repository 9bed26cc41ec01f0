// The bare chat page: the same kind of DOM work as the application's transcript (Markdown
// rendered and sanitised per settled block, the live tail rendered per piece, a virtual list
// of rows, a growing session list), in plain DOM code with no framework.
import MarkdownIt from "markdown-it";
import DOMPurify from "dompurify";
import hljs from "highlight.js/lib/common";
// The one split of a growing answer the page itself uses, so both windows settle the same blocks.
import { settleable } from "../../ui/src/markdown/stream.ts";

const md = new MarkdownIt({
  html: false,
  linkify: true,
  highlight(code, lang) {
    const language = lang && hljs.getLanguage(lang) ? lang : "";
    const out = language ? hljs.highlight(code, { language, ignoreIllegals: true }).value : md.utils.escapeHtml(code);
    return `<pre class="code"><code class="hljs">${out}</code></pre>`;
  },
});
// ?variant= takes parts of the work away, to tell which costs WebKit memory: "plain" draws
// every text as plain text, "plaintail" draws the live tail as plain text, "nodom" keeps the
// rows in script only. ?auto=MS makes the page chat by itself, a message every MS ms.
const query = new URLSearchParams(location.search);
const variant = query.get("variant") || "full";
const render = (text) => DOMPurify.sanitize(md.render(text));

// Finished texts' HTML, the last 200, as the application keeps them.
const finished = new Map();
function renderFinished(text) {
  let html = finished.get(text);
  if (html === undefined) {
    html = render(text);
    finished.set(text, html);
    if (finished.size > 200) finished.delete(finished.keys().next().value);
  }
  return html;
}

const post = (line) => window.webkit.messageHandlers.bare.postMessage(line);
const vlist = document.getElementById("vlist");
const spacer = document.getElementById("spacer");
const sessionsBox = document.getElementById("sessions");
const composer = document.getElementById("composer-text");

let current = null;
let rows = [];            // {role, text, streaming?, settled, blocks}
const heights = [];       // measured row heights
const shown = new Map();  // index -> element
const ESTIMATE = 120;

function top(i) {
  let y = 0;
  for (let k = 0; k < i; ++k) y += heights[k] ?? ESTIMATE;
  return y;
}

function fill(el, row) {
  if (row.role === "user" || variant === "plain") {
    el.textContent = row.text;
    return;
  }
  if (!row.streaming) {
    el.innerHTML = renderFinished(row.text);
    return;
  }
  const cut = settleable(row.text.slice(row.settled));
  if (cut > 0) {
    row.blocks.push(render(row.text.slice(row.settled, row.settled + cut)));
    row.settled += cut;
  }
  let blocks = el.querySelector(".blocks");
  if (!blocks) {
    el.textContent = "";
    blocks = el.appendChild(document.createElement("div"));
    blocks.className = "blocks";
    el.appendChild(document.createElement("div")).className = "tail";
  }
  while (blocks.children.length < row.blocks.length) {
    const b = blocks.appendChild(document.createElement("div"));
    b.className = "md-block";
    b.innerHTML = row.blocks[blocks.children.length - 1];
  }
  if (variant === "plaintail") el.querySelector(".tail").textContent = row.text.slice(row.settled);
  else el.querySelector(".tail").innerHTML = render(row.text.slice(row.settled));
}

function layout() {
  if (variant === "nodom") return;
  const view = vlist.clientHeight, scroll = vlist.scrollTop;
  let y = 0;
  const want = new Set();
  for (let i = 0; i < rows.length; ++i) {
    const h = heights[i] ?? ESTIMATE;
    if (y + h >= scroll - view && y <= scroll + 2 * view) want.add(i);
    y += h;
  }
  spacer.style.height = y + "px";
  for (const [i, el] of shown) if (!want.has(i)) { el.remove(); shown.delete(i); }
  for (const i of want) {
    let el = shown.get(i);
    if (!el) {
      el = document.createElement("div");
      el.className = "row " + rows[i].role;
      fill(el, rows[i]);
      vlist.appendChild(el);
      shown.set(i, el);
    }
    el.style.top = top(i) + "px";
    const h = el.offsetHeight;
    if (heights[i] !== h) heights[i] = h;
  }
}
vlist.addEventListener("scroll", () => requestAnimationFrame(layout));

function open(sessionId, messages) {
  current = sessionId;
  for (const el of shown.values()) el.remove();
  shown.clear();
  rows = messages.map((m) => ({ role: m.role, text: m.text }));
  heights.length = 0;
  layout();
  vlist.scrollTop = vlist.scrollHeight;
  for (const el of sessionsBox.children) el.classList.toggle("current", el.dataset.id === current);
}

function sessions(list) {
  sessionsBox.textContent = "";
  for (const s of list) {
    const el = sessionsBox.appendChild(document.createElement("div"));
    el.className = "session" + (s.id === current ? " current" : "");
    el.dataset.id = s.id;
    el.textContent = s.title;
    el.addEventListener("click", () => post("open " + s.id));
  }
}

let pending = false;
function frame() {
  if (pending) return;
  pending = true;
  requestAnimationFrame(() => {
    pending = false;
    const last = rows.length - 1;
    const el = shown.get(last);
    if (el) fill(el, rows[last]);
    layout();
    vlist.scrollTop = vlist.scrollHeight;
  });
}

function agentEvent(frameData) {
  const p = frameData.params || {};
  if (p.sessionId !== current) return;
  switch (frameData.method) {
    case "item/started":
      if (p.item.type === "agentMessage") rows.push({ role: "assistant", text: "", streaming: true, settled: 0, blocks: [] });
      else rows.push({ role: "user", text: p.item.text });
      frame();
      break;
    case "item/delta":
      rows[rows.length - 1].text += p.delta;
      frame();
      break;
    case "item/completed":
      if (p.item.type === "agentMessage") {
        const row = rows[rows.length - 1];
        row.text = p.item.text;
        row.streaming = false;
        const el = shown.get(rows.length - 1);
        if (el) fill(el, row);
        frame();
      }
      break;
  }
}

Object.defineProperty(window, "__TOVIRA_EVENT__", {
  value: (event, payload) => {
    if (event === "tovira://agent-event") agentEvent(payload);
    else if (event === "tovira://sessions") sessions(payload);
    else if (event === "tovira://opened") open(payload.sessionId, payload.messages);
  },
});

document.getElementById("new-session").addEventListener("click", () => post("new"));
composer.addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !e.shiftKey) {
    e.preventDefault();
    const text = composer.value.trim();
    if (text && current) post("send " + current + " " + text);
    composer.value = "";
  }
});

const auto = Number(query.get("auto") || 0);
if (auto > 0) {
  let turn = 0;
  post("new");
  setInterval(() => {
    ++turn;
    if (turn % 10 === 0) post("new");
    const rows = sessionsBox.children;
    if (turn % 7 === 3 && rows.length) post("open " + rows[turn % Math.min(rows.length, 12)].dataset.id);
    setTimeout(() => {
      if (current) post("send " + current + " message " + turn + ": tell me about item " + turn);
    }, 100);
    setTimeout(() => {
      vlist.scrollTop = turn % 2 ? 0 : vlist.scrollHeight;
    }, auto / 2);
  }, auto);
}
