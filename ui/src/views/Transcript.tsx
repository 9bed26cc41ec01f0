// The conversation: a virtualised list of rows, each bound to its own item signal so that a
// streamed delta re-renders one row only.
import { memo } from "preact/compat";
import { useContext, useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { AgentMessageItem, LlmItem, MediaResult, NoticeItem, ToolCallItem, UserMessageItem } from "../bridge/protocol";
import { interceptLinks, markdown } from "../markdown/lazy";
import { PLAIN_TAIL, Settler } from "../markdown/stream";
import { attachmentKind, splitAttachmentLines, withAttachmentLines, type MessageAttachment } from "../state/attachmentLines";
import type { TranscriptModel } from "../state/transcript";
import { internalPrompt, type InternalPrompt } from "../state/prompts";
import { explain, failureText, isRetryNotice } from "../state/errors";
import { T, shownText } from "../texts";
import { AppContext, renderStats } from "./context";
import { useFocusBack } from "./focusBack";
import { Icon } from "./icons";
import { VirtualList } from "./VirtualList";
import { ToolName } from "./ToolName";

export function openExternal(url: string) {
  // The shell routes new-window requests to the system browser; the page never navigates.
  window.open(url, "_blank", "noopener,noreferrer");
}

function useCopyButtons(ref: { current: HTMLElement | null }, deps: unknown[]) {
  useEffect(() => {
    for (const pre of Array.from(ref.current?.querySelectorAll("pre.code") ?? [])) {
      if (pre.querySelector(".copy")) continue;
      const b = document.createElement("button");
      b.className = "copy";
      b.type = "button";
      b.textContent = T.copy;
      b.setAttribute("aria-label", T.copy);
      b.addEventListener("click", (ev) => {
        ev.stopPropagation();
        void navigator.clipboard?.writeText(pre.querySelector("code")?.textContent ?? "");
        b.textContent = T.copied;
        setTimeout(() => (b.textContent = T.copy), 1500);
      });
      pre.appendChild(b);
    }
  }, deps);
}

/** A finished text: rendered once. */
export function Markdown({ text }: { text: string }) {
  const ready = markdown.ready.value;
  const html = useMemo(() => markdown.renderKept(text), [text, ready]);
  const ref = useRef<HTMLDivElement>(null);
  useCopyButtons(ref, [html]);
  return <div ref={ref} class="md" onClick={(e) => interceptLinks(e, openExternal)} dangerouslySetInnerHTML={{ __html: html }} />;
}

const Block = memo(function Block({ html }: { html: string }) {
  return <div class="md-block" dangerouslySetInnerHTML={{ __html: html }} />;
});

// The caret sits at the end of the live text, inside its last element (our own markup,
// added after sanitising).
function withCaret(html: string) {
  if (!html.trim()) return "";
  const caret = '<span class="caret" aria-hidden="true"></span>';
  const m = /(<\/(?:p|li|h[1-6]|code|td)>\s*(?:<\/(?:ul|ol|pre|tr|tbody|table)>\s*)*)$/.exec(html);
  return m ? html.slice(0, m.index) + caret + html.slice(m.index) : html + caret;
}

// A piece of a long plain tail that will not change again: a block of its own, so that the
// engine lays out only the live piece below it when the answer grows.
const PlainPiece = memo(function PlainPiece({ text }: { text: string }) {
  return <div class="plain">{text}</div>;
});

interface StreamState {
  ready: boolean;
  settler: Settler;
  // The text seen last, its settled part and that part's blocks.
  seen: number;
  settled: number;
  blocks: string[];
  // A tail too long to be drawn as Markdown is drawn plain, in pieces of about PLAIN_TAIL
  // characters ending at a line break; the pieces hold the tail up to `piecesEnd`.
  pieces: string[];
  piecesEnd: number;
}

function streamState(ready: boolean): StreamState {
  return { ready, settler: new Settler(), seen: 0, settled: 0, blocks: [], pieces: [], piecesEnd: 0 };
}

/**
 * A growing text: settled blocks are rendered once each; only the tail changes per frame. What
 * a frame costs does not grow with the answer: new lines are read once, and a long plain tail
 * adds pieces instead of writing the whole tail into the page again.
 */
export function StreamingMarkdown({ text }: { text: string }) {
  const ready = markdown.ready.value;
  const state = useRef<StreamState | null>(null);
  // Blocks settled before the renderer arrived were drawn plain: they are drawn again.
  if (!state.current || text.length < state.current.seen || state.current.ready !== ready) state.current = streamState(ready);
  const st = state.current;
  st.seen = text.length;
  const cut = st.settler.advance(text);
  if (cut > st.settled) {
    st.blocks.push(markdown.render(text.slice(st.settled, cut)));
    st.settled = cut;
    st.pieces = [];
    st.piecesEnd = cut;
  }
  const plain = text.length - st.settled > PLAIN_TAIL;
  if (plain) {
    while (text.length - st.piecesEnd > PLAIN_TAIL) {
      let piece = text.slice(st.piecesEnd, st.piecesEnd + PLAIN_TAIL);
      const nl = piece.lastIndexOf("\n");
      if (nl >= 0) piece = piece.slice(0, nl + 1);
      st.pieces.push(piece);
      st.piecesEnd += piece.length;
    }
  }
  return (
    <div class="md" onClick={(e) => interceptLinks(e, openExternal)}>
      {st.blocks.map((html, i) => (
        <Block key={i} html={html} />
      ))}
      {plain ? (
        <>
          {st.pieces.map((piece, i) => (
            <PlainPiece key={`p${i}`} text={piece} />
          ))}
          <div class="plain">
            {text.slice(st.piecesEnd)}
            <span class="caret" aria-hidden="true" />
          </div>
        </>
      ) : (
        <Block html={withCaret(markdown.render(text.slice(st.settled)))} />
      )}
    </div>
  );
}

function safeImage(src: string) {
  return /^data:image\/(png|jpe?g|gif|webp);base64,/i.test(src);
}

/** Copies a text; the button says so for a moment. */
function CopyButton({ text }: { text: string }) {
  const [done, setDone] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard?.writeText(text);
      setDone(true);
      setTimeout(() => setDone(false), 1500);
    } catch {
      /* a refused clipboard leaves the label as it was */
    }
  };
  const label = done ? T.copied : T.copyMessage;
  return (
    <button type="button" class="icon msg-action" title={label} aria-label={label} onClick={() => void copy()}>
      <Icon name="copy" size={16} />
    </button>
  );
}

/**
 * The actions of a finished message: copy it, then (in the app, while no turn runs, since the
 * server refuses a fork then) edit and resend or regenerate, and fork from it. They sit in a
 * row under the message that shows on hover and whenever focus is inside it, so the keyboard
 * reaches every one with Tab.
 */
function MessageActions({ item, copyText, onEdit }: { item: UserMessageItem | AgentMessageItem; copyText: string; onEdit?: () => void }) {
  const app = useContext(AppContext);
  const idle = !!app && !app.currentRunning.value;
  const regenerate = () => {
    const prompt = app?.promptOf(item.id);
    if (prompt) void app!.resendFrom(prompt.id, prompt.text ?? "", (prompt.images ?? []).filter(safeImage));
  };
  return (
    <div class="msg-actions" role="toolbar" aria-label={T.messageActions}>
      <CopyButton text={copyText} />
      {idle && onEdit && (
        <button type="button" class="icon msg-action" title={T.editMessage} aria-label={T.editMessage} onClick={onEdit}>
          <Icon name="pencil" size={16} />
        </button>
      )}
      {idle && item.kind === "agentMessage" && app!.promptOf(item.id) && (
        <button type="button" class="icon msg-action" title={T.regenerate} aria-label={T.regenerate} onClick={regenerate}>
          <Icon name="redo" size={16} />
        </button>
      )}
      {idle && (
        <button type="button" class="icon msg-action" title={T.forkHere} aria-label={T.forkHere} onClick={() => void app!.fork(item.id)}>
          <Icon name="fork" size={16} />
        </button>
      )}
    </div>
  );
}

/** A sent message opened for editing: Enter resends, Shift+Enter breaks the line, Esc gives up. */
function EditMessage({ initial, onSend, onCancel }: { initial: string; onSend: (text: string) => void; onCancel: () => void }) {
  const [text, setText] = useState(initial);
  const ref = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    const t = ref.current;
    if (!t) return;
    t.focus();
    t.setSelectionRange(t.value.length, t.value.length);
  }, []);
  const send = () => {
    if (text.trim()) onSend(text);
  };
  return (
    <div class="msg-edit">
      <textarea
        ref={ref}
        rows={Math.min(10, Math.max(2, text.split("\n").length))}
        aria-label={T.editMessageLabel}
        value={text}
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
            e.preventDefault();
            send();
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            onCancel();
          }
        }}
      />
      <div class="msg-edit-buttons">
        <button type="button" onClick={onCancel}>
          {T.cancelEdit}
        </button>
        <button type="button" class="primary" disabled={!text.trim()} onClick={send}>
          {T.resend}
        </button>
      </div>
    </div>
  );
}

/** A sent message's documents, each with its kind and "save original" where the desktop can save it. */
function MessageAttachments({ attachments }: { attachments: MessageAttachment[] }) {
  const app = useContext(AppContext);
  const sessionId = app?.currentId.value;
  const [saving, setSaving] = useState<string | null>(null);
  const [error, setError] = useState<{ id: string; text: string } | null>(null);
  const save = async (a: MessageAttachment) => {
    if (!app || !sessionId) return;
    setSaving(a.id);
    setError(null);
    try {
      await app.client.command("desktop_save_attachment", { sessionId, id: a.id });
    } catch (e) {
      setError({ id: a.id, text: failureText(e) });
    }
    setSaving(null);
  };
  return (
    <ul class="msg-attachments" aria-label={T.messageAttachments}>
      {attachments.map((a) => {
        const kind = attachmentKind(a.name);
        return (
          <li key={a.id} class="msg-attachment" data-attachment-id={a.id}>
            <Icon name="file" size={16} />
            <span class="att-name" title={a.name}>
              {a.name}
            </span>
            {kind && <span class="badge att-kind">{kind}</span>}
            {app && sessionId && (
              <button type="button" class="link" disabled={saving !== null} aria-label={`${T.saveOriginal} ${a.name}`} onClick={() => void save(a)}>
                {T.saveOriginal}
              </button>
            )}
            {error?.id === a.id && (
              <span class="card-error small" role="alert">
                {error.text}
              </span>
            )}
          </li>
        );
      })}
    </ul>
  );
}

/** A sent message this long shows folded to its first lines, with a way to show it all. */
const FOLD_LINES = 12;
const FOLD_CHARS = 1500;
const SHOWN_LINES = 8;

function UserText({ text }: { text: string }) {
  const [open, setOpen] = useState(false);
  const lines = text.split("\n");
  const long = lines.length > FOLD_LINES || text.length > FOLD_CHARS;
  if (!long) return <div class="bubble">{text}</div>;
  const head = lines.slice(0, SHOWN_LINES).join("\n").slice(0, 600);
  // Folded by its length, a message of few lines says how long it is instead.
  const all = lines.length > FOLD_LINES ? T.showAllLines(lines.length) : T.showAllChars(Array.from(text).length);
  return (
    <div class={`bubble folded${open ? " open" : ""}`}>
      {open ? text : `${head}…`}
      <button type="button" class="link fold-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? T.showLess : all}
      </button>
    </div>
  );
}

/**
 * An agent of a collaboration tree as people call it: the tree's root is the main agent (the
 * one the user talks to), a sub-agent goes by the last part of its path.
 */
function agentName(path: string): string {
  const parts = path.split("/").filter(Boolean);
  return parts.length <= 1 ? T.mainAgent : T.subAgentNamed(parts[parts.length - 1]!);
}

/** What a scheduled run's or a sub-agent's prompt was set up with, as text to show and copy. */
function setUpText(prompt: InternalPrompt): string {
  const label = (path: string) => agentName(path).replace(/^./, (c) => c.toUpperCase());
  return prompt.kind === "agentMail" ? prompt.messages.map((m) => `${label(m.from)}${T.colon}${m.text}`).join("\n\n") : prompt.task;
}

/**
 * A prompt the server wrote around what the user set up (a scheduled run's task, the job a
 * parent agent delegated, other agents' messages): that is shown, under what it came from, and
 * the whole prompt the agent read stays folded below it.
 */
function SetUpPrompt({ prompt, text }: { prompt: InternalPrompt; text: string }) {
  const head = prompt.kind === "schedule" ? T.scheduledRunOf(prompt.name) : prompt.kind === "subAgent" ? T.delegatedBy(agentName(prompt.parent)) : T.agentMessages;
  const shown = setUpText(prompt);
  return (
    <div class={`set-up set-up-${prompt.kind}`}>
      <p class="set-up-head muted small">
        <Icon name={prompt.kind === "schedule" ? "clock" : "fork"} size={14} />
        {head}
      </p>
      {shown && <UserText text={shown} />}
      {prompt.kind === "schedule" && prompt.stopWhen && <p class="set-up-stop muted small">{T.stopWhen}{T.colon}{prompt.stopWhen}</p>}
      <details class="fold set-up-full">
        <summary class="small">{T.promptAgentRead}</summary>
        <pre class="fold-body plain">{text}</pre>
      </details>
    </div>
  );
}

function UserRow({ item }: { item: UserMessageItem }) {
  const app = useContext(AppContext);
  const { text, attachments } = useMemo(() => splitAttachmentLines(item.text ?? ""), [item.text]);
  const prompt = useMemo(() => internalPrompt(text), [text]);
  const [editing, setEditing] = useState(false);
  const row = useRef<HTMLElement>(null);
  // Back to the message's own Edit button; while the resent message runs there is none, and the
  // message box is where the user goes on.
  useFocusBack(editing, () => row.current?.querySelector<HTMLElement>(`button[aria-label="${T.editMessage}"]`) ?? document.querySelector<HTMLElement>("#composer-text"));
  const resend = (edited: string) => {
    setEditing(false);
    void app?.resendFrom(item.id, withAttachmentLines(edited, attachments), (item.images ?? []).filter(safeImage));
  };
  return (
    <article ref={row} class="msg user" aria-label={T.userMessage}>
      {editing ? (
        <EditMessage initial={text} onSend={resend} onCancel={() => setEditing(false)} />
      ) : prompt ? (
        <SetUpPrompt prompt={prompt} text={text} />
      ) : (
        text && <UserText text={text} />
      )}
      {attachments.length > 0 && <MessageAttachments attachments={attachments} />}
      {item.images && item.images.length > 0 && (
        <div class="images">
          {item.images.filter(safeImage).map((src, i) => (
            <img key={i} src={src} alt={T.imageAlt(i + 1)} loading="lazy" />
          ))}
        </div>
      )}
      {!editing && <MessageActions item={item} copyText={prompt ? setUpText(prompt) : text} onEdit={() => setEditing(true)} />}
    </article>
  );
}

function AgentRow({ item, streaming }: { item: AgentMessageItem; streaming: boolean }) {
  return (
    <article class={`msg agent${streaming ? " streaming" : ""}`} aria-label={T.agentMessage} aria-busy={streaming}>
      {streaming ? <StreamingMarkdown text={item.text ?? ""} /> : <Markdown text={item.text ?? ""} />}
      {!streaming && <MessageActions item={item} copyText={item.text ?? ""} />}
    </article>
  );
}

function LlmRow({ item, streaming }: { item: LlmItem; streaming: boolean }) {
  if (!item.text && !streaming) return <div class="llm-mark" aria-hidden="true" />;
  if (!item.text)
    return (
      <div class="working" role="status">
        <span class="dot running" aria-hidden="true" /> {T.running}
      </div>
    );
  return (
    <details class="fold reasoning">
      <summary>
        {T.thinking}
        {streaming ? " …" : ""}
      </summary>
      <div class="fold-body plain">{item.text}</div>
    </details>
  );
}

const PAGE = 4000;

function pretty(args: unknown): string {
  if (typeof args === "string") {
    try {
      return JSON.stringify(JSON.parse(args), null, 2);
    } catch {
      return args;
    }
  }
  return JSON.stringify(args ?? null, null, 2);
}

function toolImages(item: ToolCallItem): string[] {
  const content = (item as { content?: unknown }).content;
  if (!Array.isArray(content)) return [];
  return content.flatMap((c) => {
    const o = c as { type?: string; url?: string };
    return (o?.type === "image" || o?.type === "generatedImage") && typeof o.url === "string" && safeImage(o.url) ? [o.url] : [];
  });
}

interface SearchHitView {
  title: string;
  url: string;
  snippet: string;
}

// The hits of a successful web search, read from its result; none for any other output.
function searchHits(item: ToolCallItem, out: string): SearchHitView[] | null {
  if (item.toolName !== "web_search" && !String(item.toolName ?? "").endsWith("__web_search")) return null;
  if (item.toolFailed || !out.startsWith("{")) return null;
  try {
    const parsed = JSON.parse(out) as { results?: unknown };
    if (!Array.isArray(parsed.results)) return null;
    return parsed.results.filter(
      (h): h is SearchHitView => !!h && typeof (h as SearchHitView).url === "string" && typeof (h as SearchHitView).title === "string",
    );
  } catch {
    return null;
  }
}

function SearchHits({ hits }: { hits: SearchHitView[] }) {
  return (
    <div class="search-hits" onClick={(e) => interceptLinks(e, openExternal)}>
      <div class="label">{T.webSearchHits(hits.length)}</div>
      <ol>
        {hits.map((h, i) => (
          <li key={i}>
            <a href={/^https?:/i.test(h.url) ? h.url : undefined}>{h.title || h.url}</a>
            <div class="muted small">{h.url}</div>
            {h.snippet && <p class="small">{h.snippet}</p>}
          </li>
        ))}
      </ol>
    </div>
  );
}

// The files a media tool saved, in the order the tool listed them.
function generatedFiles(item: ToolCallItem): string[] {
  if ((item.toolName !== "generate_image" && item.toolName !== "speak") || item.toolFailed) return [];
  return (item.artifacts ?? []).filter((a): a is string => typeof a === "string");
}

// A picture or a recording the agent made, read from the workspace and shown in the
// transcript beside its tool call: a picture inline, speech as a player.
function GeneratedMedia({ path }: { path: string }) {
  const app = useContext(AppContext);
  const sessionId = app?.currentId.value;
  const [media, setMedia] = useState<MediaResult | null>(null);
  useEffect(() => {
    if (!app || !sessionId) return;
    let live = true;
    app.requests.filesMedia({ sessionId, path }).then(
      (m) => live && setMedia(m),
      () => live && setMedia(null), // a file since moved or deleted is simply not shown
    );
    return () => {
      live = false;
    };
  }, [sessionId, path]);
  if (!media) return null;
  if (media.kind === "image") {
    if (!safeImage(media.dataUrl)) return null;
    return <img class="generated" src={media.dataUrl} alt={T.generatedImageAlt(path)} loading="lazy" />;
  }
  if (!/^data:audio\/[a-z0-9.+-]+;base64,/i.test(media.dataUrl)) return null;
  return <audio class="generated" controls preload="metadata" src={media.dataUrl} aria-label={T.generatedAudioLabel(path)} />;
}

const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const CLOCK = /^(\d{4}-\d{2}-\d{2}) (Sunday|Monday|Tuesday|Wednesday|Thursday|Friday|Saturday) (\d{2}:\d{2} \(UTC[+-]\d{2}:\d{2}\))$/;

/** The clock tool's answer is written for the model with an English weekday: shown in the page's language. */
function shownClock(name: string, out: string): string {
  const m = name === "current_time" ? CLOCK.exec(out.trim()) : null;
  return m ? `${m[1]} ${T.clockWeekday(WEEKDAYS.indexOf(m[2]!))} ${m[3]}` : out;
}

function ToolRow({ item, streaming }: { item: ToolCallItem; streaming: boolean }) {
  const [shown, setShown] = useState(PAGE);
  const raw = item.toolResult ?? (item as { text?: string }).text ?? "";
  const hits = searchHits(item, raw);
  // The server's own texts in the interface language; what a tool read or ran is shown as it is.
  const out = item.toolResultKey !== undefined ? shownText(raw, item.toolResultKey, item.toolResultArgs) : shownClock(item.toolName, raw);
  const summary = item.summaryKey !== undefined && item.summary ? shownText(item.summary, item.summaryKey, item.summaryArgs) : item.summary;
  const status = streaming ? "running" : item.toolFailed ? "failed" : "done";
  const statusText = status === "running" ? T.runningTool : status === "failed" ? T.failed : T.succeeded;
  const made = generatedFiles(item);
  return (
    <>
    <details class={`fold tool ${status}`}>
      <summary>
        <span class={`dot ${status}`} aria-hidden="true" />
        <ToolName name={item.toolName} />
        {summary && item.summary !== item.toolName && <span class="tool-summary muted">{summary}</span>}
        <span class="muted">
          {statusText}
          {typeof item.durationMs === "number" ? ` · ${T.durationMs(item.durationMs)}` : ""}
        </span>
      </summary>
      <div class="fold-body">
        <div class="label">{T.toolArgs}</div>
        <pre class="plain">{pretty(item.toolArgs)}</pre>
        {toolImages(item).length > 0 && (
          <div class="images left">
            {toolImages(item).map((src, i) => (
              <img key={i} src={src} alt={`${item.toolName} ${i + 1}`} loading="lazy" />
            ))}
          </div>
        )}
        {hits && <SearchHits hits={hits} />}
        {out && !hits && (
          <>
            <div class="label">{T.toolOutput}</div>
            <pre class="plain">{out.slice(0, shown)}</pre>
            {out.length > shown && (
              <button class="link" onClick={() => setShown(shown + PAGE)}>
                {T.readMore}
              </button>
            )}
          </>
        )}
      </div>
    </details>
    {made.length > 0 && (
      <div class="generated-media">
        {made.map((p) => (
          <GeneratedMedia key={p} path={p} />
        ))}
      </div>
    )}
    </>
  );
}

function NoticeRow({ item }: { item: NoticeItem }) {
  const app = useContext(AppContext);
  const e = explain(item.text ?? "", app?.service() ?? {});
  return (
    <div class={`notice${(item as { error?: boolean }).error ? " error" : ""}${(item as { stopped?: boolean }).stopped ? " stopped" : ""}${isRetryNotice(item.text) ? " retry" : ""}`} role="status">
      {e.text}
      {e.cause && <div class="cause">{e.cause}</div>}
      {e.action && (
        <button type="button" class="link" onClick={() => app?.act(e.action!)}>
          {T.openProviders}
        </button>
      )}
    </div>
  );
}

export const Row = memo(function Row({ id, model }: { id: string; model: TranscriptModel }) {
  renderStats.rows++;
  const s = model.get(id);
  if (!s) return null;
  const { item, streaming } = s.value;
  switch (item.kind) {
    case "userMessage":
      return <UserRow item={item as UserMessageItem} />;
    case "agentMessage":
      return <AgentRow item={item as AgentMessageItem} streaming={streaming} />;
    case "llm":
      return <LlmRow item={item as LlmItem} streaming={streaming} />;
    case "toolCall":
      return <ToolRow item={item as ToolCallItem} streaming={streaming} />;
    case "notice":
      return <NoticeRow item={item as NoticeItem} />;
    default:
      return (item as { text?: string }).text ? <div class="notice">{(item as { text?: string }).text}</div> : null;
  }
});

export function Transcript({ model }: { model: TranscriptModel }) {
  renderStats.transcript++;
  const ids = model.ids.value;
  if (ids.length === 0) return <div class="empty">{T.emptyTranscript}</div>;
  return <VirtualList ids={ids} label={T.transcriptLabel} follow={model.sent.value} renderRow={(id) => <Row id={id} model={model} />} />;
}
