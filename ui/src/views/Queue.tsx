// Messages waiting behind the running turn, and the banner for work a crash interrupted.
import { useState } from "preact/hooks";
import type { QueueEntry } from "../bridge/protocol";
import { splitAttachmentLines, withAttachmentLines } from "../state/attachmentLines";
import { T } from "../texts";
import { useApp } from "./context";

function QueuedRow({ entry }: { entry: QueueEntry }) {
  const app = useApp();
  const [editing, setEditing] = useState(false);
  // Only the typed text is edited: the message keeps naming the files it claimed.
  const { text: typed, attachments } = splitAttachmentLines(entry.payload.text ?? "");
  const [text, setText] = useState(typed);
  return (
    <li class="queued">
      {editing ? (
        <>
          <label class="sr-only" for={`qe-${entry.requestId}`}>
            {T.edit}
          </label>
          <textarea id={`qe-${entry.requestId}`} rows={2} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
          <button class="primary" onClick={() => void app.editQueued(entry, withAttachmentLines(text, attachments)).then(() => setEditing(false))}>
            {T.save}
          </button>
          <button onClick={() => setEditing(false)}>{T.cancel}</button>
        </>
      ) : (
        <>
          <span class="queued-text">{typed}</span>
          {attachments.length > 0 && <span class="muted small">{attachments.map((a) => a.name).join("、")}</span>}
          <button onClick={() => setEditing(true)}>{T.edit}</button>
          <button onClick={() => void app.queueAction(entry.requestId, "dismiss")}>{T.dismiss}</button>
        </>
      )}
    </li>
  );
}

export function QueueView() {
  const app = useApp();
  const work = app.currentWork.value;
  const queued = (work?.pending ?? []).filter((e) => e.state === "queued");
  if (!queued.length) return null;
  return (
    <section class="queue" aria-label={T.queueTitle}>
      <h3>
        {T.queueTitle} · {queued.length}
      </h3>
      <ol>
        {queued.map((e) => (
          <QueuedRow key={e.requestId} entry={e} />
        ))}
      </ol>
    </section>
  );
}

export function RecoveryBanner() {
  const app = useApp();
  const work = app.currentWork.value;
  const running = !!app.currentRunning.value;
  // A turn the user stopped ended as asked: it is no interrupted work.
  const stopped = app.userStopped.value;
  const lost = running ? [] : (work?.pending ?? []).filter((e) => e.state === "uncertain" && !stopped.includes(e.turnId));
  if (!lost.length) return null;
  const e = lost[0]!;
  return (
    <div class="banner" role="alert">
      <span>
        {T.recoveryTitle}
        {e.payload.text ? `：${e.payload.text.slice(0, 80)}` : ""}
      </span>
      {e.payload.text && (
        <button class="primary" onClick={() => void app.recoverInterrupted(e, true)}>
          {T.recover}
        </button>
      )}
      <button onClick={() => void app.recoverInterrupted(e, false)}>{T.discard}</button>
    </div>
  );
}
