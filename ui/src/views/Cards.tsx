// Requests from the agent that wait for the user: approvals and questions. The whole detail
// scrolls inside the card and is never cut.
import { useState } from "preact/hooks";
import type { ApprovalRequest, QuestionRequest } from "../bridge/protocol";
import { T } from "../texts";
import { AttachmentCard, ConfigCardView } from "./ConfigCards";
import { useApp } from "./context";

const SHOWN_KEYS = new Set(["id", "sessionId", "turnId", "kind", "title", "detail", "cwd", "scopePath"]);

export function ApprovalCard({ req }: { req: ApprovalRequest }) {
  const app = useApp();
  const extra = Object.entries(req).filter(([k, v]) => !SHOWN_KEYS.has(k) && v !== null && v !== "" && v !== undefined);
  return (
    <section class="card approval" role="alertdialog" aria-labelledby={`ap-${req.id}`} aria-describedby={`apd-${req.id}`}>
      <header id={`ap-${req.id}`}>
        <span class="badge">{T.approvalTitle}</span> {req.title || req.kind}
      </header>
      <div class="card-detail" id={`apd-${req.id}`} tabIndex={0}>
        {req.detail && <pre class="plain">{req.detail}</pre>}
        {req.cwd && <div class="muted">{T.workspace}：{req.cwd}</div>}
        {extra.map(([k, v]) => (
          <div key={k} class="kv">
            <span class="muted">{k}</span>
            <pre class="plain">{typeof v === "string" ? v : JSON.stringify(v, null, 2)}</pre>
          </div>
        ))}
      </div>
      <footer>
        <button class="primary" onClick={() => void app.answerApproval(req, true)}>
          {T.allowOnce}
        </button>
        {req.scopePath && (
          <button onClick={() => void app.answerApproval(req, true, true)} title={req.scopePath}>
            {T.allowSession}
          </button>
        )}
        <button class="danger" onClick={() => void app.answerApproval(req, false)}>
          {T.deny}
        </button>
      </footer>
    </section>
  );
}

export function QuestionCard({ req }: { req: QuestionRequest }) {
  const app = useApp();
  const [selected, setSelected] = useState<string[]>([]);
  const [text, setText] = useState("");
  const toggle = (label: string) => {
    if (req.multiSelect) setSelected((cur) => (cur.includes(label) ? cur.filter((l) => l !== label) : [...cur, label]));
    else setSelected([label]);
  };
  return (
    <section class="card question" role="dialog" aria-labelledby={`q-${req.id}`}>
      <header id={`q-${req.id}`}>
        <span class="badge">{T.questionTitle}</span>
      </header>
      <div class="card-detail">
        <p class="plain">{req.question}</p>
        {req.options.length > 0 && (
          <fieldset>
            <legend class="sr-only">{req.question}</legend>
            {req.options.map((o) => (
              <label key={o.label} class="option">
                <input
                  type={req.multiSelect ? "checkbox" : "radio"}
                  name={`q-${req.id}`}
                  checked={selected.includes(o.label)}
                  onChange={() => toggle(o.label)}
                />
                <span>
                  <strong>{o.label}</strong>
                  {o.description && <span class="muted"> — {o.description}</span>}
                </span>
              </label>
            ))}
          </fieldset>
        )}
        <label class="field">
          <span>{T.freeText}</span>
          <textarea rows={2} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
        </label>
      </div>
      <footer>
        <button class="primary" onClick={() => void app.answerQuestion(req, { selected, text })}>
          {T.answer}
        </button>
        <button onClick={() => void app.answerQuestion(req, { selected: [], text: "" })}>{T.skip}</button>
      </footer>
    </section>
  );
}

export function Cards() {
  const app = useApp();
  const sid = app.currentId.value;
  const approvals = app.approvals.value.filter((a) => !sid || a.sessionId === sid);
  const questions = app.questions.value.filter((q) => !sid || q.sessionId === sid);
  const configs = app.configCards.value.filter((c) => !sid || c.sessionId === sid);
  const reads = app.attachmentReads.value.filter((a) => !sid || a.sessionId === sid);
  if (!approvals.length && !questions.length && !configs.length && !reads.length) return null;
  return (
    <div class="cards">
      {approvals.map((a) => (
        <ApprovalCard key={a.id} req={a} />
      ))}
      {questions.map((q) => (
        <QuestionCard key={q.id} req={q} />
      ))}
      {configs.map((c) => (
        <ConfigCardView key={c.id} card={c} />
      ))}
      {reads.map((r) => (
        <AttachmentCard key={r.id} req={r} />
      ))}
    </div>
  );
}
