// Messages waiting behind the running turn, and the banner for work a crash interrupted.
import { useRef, useState } from "preact/hooks";
import type { QueueEntry } from "../bridge/protocol";
import { splitAttachmentLines, withAttachmentLines } from "../state/attachmentLines";
import { explain } from "../state/errors";
import { unfinished } from "../state/recovery";
import { T, serverText } from "../texts";
import { useApp } from "./context";
import { useFocusBack } from "./focusBack";

/** `held`: no running turn will start the message; it says why and can be sent now. */
function QueuedRow({ sessionId, entry, held }: { sessionId: string; entry: QueueEntry; held: boolean }) {
  const app = useApp();
  const reason = app.waiting.reasons.value[entry.requestId];
  const [editing, setEditing] = useState(false);
  // One start at a time: a second click while the first is on its way would only be refused.
  // (The button stays enabled: disabling it would take the focus from a keyboard user.)
  const sending = useRef(false);
  const sendNow = async () => {
    if (sending.current) return;
    sending.current = true;
    await app.waiting.start(sessionId, entry.requestId);
    sending.current = false;
  };
  // Only the typed text is edited: the message keeps naming the files it claimed.
  const { text: typed, attachments } = splitAttachmentLines(entry.payload.text ?? "");
  const [text, setText] = useState(typed);
  const row = useRef<HTMLLIElement>(null);
  const edit = useRef<HTMLButtonElement>(null);
  useFocusBack(editing, edit, row);
  return (
    <li class="queued" ref={row}>
      {editing ? (
        <>
          <label class="sr-only" for={`qe-${entry.requestId}`}>
            {T.edit}
          </label>
          <textarea id={`qe-${entry.requestId}`} rows={2} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
          <button key="save" class="primary" onClick={() => void app.editQueued(entry, withAttachmentLines(text, attachments)).then(() => setEditing(false))}>
            {T.save}
          </button>
          <button key="cancel" onClick={() => setEditing(false)}>{T.cancel}</button>
        </>
      ) : (
        <>
          <span class="queued-text">{typed}</span>
          {attachments.length > 0 && <span class="muted small">{attachments.map((a) => a.name).join(T.listSeparator)}</span>}
          {held && (
            <span class="queued-held muted small" role="status">
              {T.queuedHeld}
              {reason ? ` ${serverText(reason)}` : ""}
            </span>
          )}
          {held && (
            <button key="send" class="primary" onClick={() => void sendNow()}>
              {T.sendNow}
            </button>
          )}
          <button key="edit" ref={edit} onClick={() => setEditing(true)}>{T.edit}</button>
          <button key="dismiss" onClick={() => void app.queueAction(entry.requestId, "dismiss")}>{T.dismiss}</button>
        </>
      )}
    </li>
  );
}

export function QueueView() {
  const app = useApp();
  const sid = app.currentId.value;
  const work = app.currentWork.value;
  const queued = (work?.pending ?? []).filter((e) => e.state === "queued");
  if (!queued.length || !sid) return null;
  const held = new Set(app.waiting.held(sid).map((e) => e.requestId));
  return (
    <section class="queue" aria-label={T.queueTitle}>
      <h3>
        {T.queueTitle} · {queued.length}
      </h3>
      <ol>
        {queued.map((e) => (
          <QueuedRow key={e.requestId} sessionId={sid} entry={e} held={held.has(e.requestId)} />
        ))}
      </ol>
    </section>
  );
}

const messageBox = () => document.getElementById("composer-text");

export function RecoveryBanner() {
  const app = useApp();
  const acting = useRef(false);
  const sid = app.currentId.value ?? "";
  const work = app.currentWork.value;
  const running = !!app.currentRunning.value;
  // A turn the user stopped ended as asked: it is no unfinished work.
  const marks = running ? [] : unfinished(work?.pending ?? [], app.userStopped.value, app.turnErrors);
  // Resumed or discarded with the keyboard, the banner goes with the focus in it: the focus
  // goes back to where the user was when it came, else to the message box.
  useFocusBack(marks.length > 0, messageBox);
  if (!marks.length) return null;
  const m = marks[0]!;
  // One answer at a time, as for a queued message's start.
  const answer = async (resume: boolean) => {
    if (acting.current) return;
    acting.current = true;
    await app.waiting.recover(sid, m.entry, resume);
    acting.current = false;
  };
  const text = m.entry.payload.text ?? "";
  // A failure is told with its cause and next step, once: where the conversation shows the
  // turn's failure (it ended while the page watched), the banner only offers what to do with
  // the message. An execution notice is the server's own text.
  const told = !!app.transcript(sid).get(`end_${m.entry.turnId}`);
  const failure = m.kind === "failed" && !told ? explain(m.error, app.service()) : null;
  const title = m.kind === "failed" ? T.recoveryFailed : T.recoveryTitle;
  const shown = m.kind === "execution" ? serverText(text) : text.slice(0, 80);
  return (
    <div class={`banner recovery ${m.kind}`} role="alert">
      <span>
        {title}
        {shown ? `${T.colon}${shown}` : ""}
        {/* The failure's cause is told at the end of the conversation; here its short text. */}
        {failure && <span class="banner-cause small">{failure.text}</span>}
      </span>
      {failure?.action && (
        <button type="button" class="link" onClick={() => app.act(failure.action!)}>
          {T.openProviders}
        </button>
      )}
      {m.kind !== "execution" && text && (
        <button class="primary" onClick={() => void answer(true)}>
          {m.kind === "failed" ? T.recoverySendAgain : T.recover}
        </button>
      )}
      <button onClick={() => void answer(false)}>{T.discard}</button>
    </div>
  );
}
