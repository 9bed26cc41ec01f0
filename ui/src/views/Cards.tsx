// Requests from the agent that wait for the user: approvals and questions. The whole detail
// scrolls inside the card and is never cut.
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { ApprovalRequest, QuestionRequest } from "../bridge/protocol";
import type { AppState } from "../state/app";
import { applyEdit, proposedWrite } from "../state/proposedWrite";
import { T, serverLines, serverText, shownText } from "../texts";
import { serverPattern } from "../texts/server";
import { AttachmentCard, ConfigCardView } from "./ConfigCards";
import { useApp } from "./context";
import { focusLost } from "./focusBack";
import { ChangeDiff } from "./Diff";

const SHOWN_KEYS = new Set(["id", "sessionId", "turnId", "kind", "title", "detail", "cwd", "scopePath", "reason", "reasonKey", "reasonArgs", "sandboxed"]);

/** The content of a write: the change to the current file, or the new content when the file cannot be read. */
function WriteDetail({ req }: { req: ApprovalRequest }) {
  const app = useApp();
  const detail = req.detail ?? "";
  // Read once: the agent waits for the answer, so the call's item does not change meanwhile.
  const proposal = useMemo(() => proposedWrite(app.liveItems(req.sessionId), detail), [req.id]);
  // undefined while the current file is read, null when it cannot be (new, outside the workspace, not text)
  const [current, setCurrent] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    if (!proposal) return;
    let live = true;
    app.requests.filesPreview({ sessionId: req.sessionId, path: detail }).then(
      (r) => live && setCurrent(r && typeof r === "object" && typeof r.content === "string" ? r.content : null),
      () => live && setCurrent(null),
    );
    return () => void (live = false);
  }, [proposal]);
  if (!proposal) return null;
  if (current === undefined) return <p class="muted small">{T.approvalLoading}</p>;
  if (proposal.tool === "write_file") {
    if (current !== null)
      return (
        <div class="approval-write">
          <div class="muted small">{T.approvalChange}</div>
          <ChangeDiff before={current} after={proposal.content} />
        </div>
      );
    return (
      <div class="approval-write">
        <div class="muted small">{T.approvalNewContent}</div>
        <pre class="plain approval-content">{proposal.content}</pre>
      </div>
    );
  }
  const after = current === null ? null : applyEdit(current, proposal.oldText, proposal.newText);
  return (
    <div class="approval-write">
      <div class="muted small">{after !== null ? T.approvalChange : T.approvalEdit}</div>
      {after !== null ? <ChangeDiff before={current!} after={after} /> : <ChangeDiff before={proposal.oldText} after={proposal.newText} />}
    </div>
  );
}

function Row({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <div class="kv">
      <span class="muted">{label}</span>
      {children}
    </div>
  );
}

/** The server's titles of computer-use approvals: acting on a window, and reading one. */
export const COMPUTER_ACT_TITLE = "操作电脑窗口";
export const COMPUTER_READ_TITLE = "读取电脑状态";
/** The server's title of running an executable skill's script ("运行技能 · skill / tool"). */
export const SKILL_RUN_TITLE = serverPattern("运行技能 · {} / {}");

export function ApprovalCard({ req }: { req: ApprovalRequest }) {
  const app = useApp();
  const extra = Object.entries(req).filter(([k, v]) => !SHOWN_KEYS.has(k) && v !== null && v !== "" && v !== undefined);
  const exec = req.kind === "exec";
  // Computer actions say what will be done to which window; the title is the server's.
  const computer = req.title === COMPUTER_ACT_TITLE || req.title === COMPUTER_READ_TITLE;
  // A skill's script runs as a child of the application, not in the command sandbox: what it
  // declares is what it says it needs, not a limit on what it can do.
  const skill = SKILL_RUN_TITLE.test(req.title ?? "");
  // The model's own words stay as written; the risk the server found follows the language.
  const reason = typeof req["reason"] === "string" ? shownText(req["reason"], req["reasonKey"], req["reasonArgs"]) : "";
  const sandboxed = typeof req["sandboxed"] === "boolean" ? req["sandboxed"] : null;
  // The session answer exists only where the question carries the grant's scope; it covers
  // the one file asked about.
  const sessionNote = req.scopePath ? T.sessionGrantCovers(req.detail || req.scopePath) : "";
  return (
    <section class={`card approval kind-${req.kind}`} role="alertdialog" aria-labelledby={`ap-${req.id}`} aria-describedby={`apd-${req.id}`}>
      <header id={`ap-${req.id}`}>
        <span class="badge">{T.approvalTitle}</span> {serverText(req.title || req.kind)}
      </header>
      <div class="card-detail" id={`apd-${req.id}`} tabIndex={0}>
        {exec ? (
          <>
            <Row label={T.approvalCommand}>
              <pre class="plain approval-command">{req.detail ?? ""}</pre>
            </Row>
            {req.cwd && (
              <Row label={T.approvalDirectory}>
                <code class="plain">{req.cwd}</code>
              </Row>
            )}
            {reason && (
              <Row label={T.approvalReason}>
                <span class="plain">{reason}</span>
              </Row>
            )}
            {sandboxed !== null && <div class="muted small">{T.approvalSandboxed(sandboxed)}</div>}
          </>
        ) : computer ? (
          <>
            <Row label={T.approvalComputerAction}>
              <span class="plain approval-computer">{req.detail ?? ""}</span>
            </Row>
            {req.title === COMPUTER_ACT_TITLE && <div class="muted small">{T.approvalComputerNote}</div>}
          </>
        ) : (
          <>
            {req.detail && <pre class="plain">{req.kind === "tool" ? serverLines(req.detail) : req.detail}</pre>}
            {skill && (
              <p class="approval-warning small" role="note">
                {T.approvalSkillNote}
              </p>
            )}
            {req.cwd && <div class="muted">{T.workspace}{T.colon}{req.cwd}</div>}
            {req.kind === "write" && <WriteDetail req={req} />}
          </>
        )}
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
          <button onClick={() => void app.answerApproval(req, true, true)} title={sessionNote} aria-describedby={`aps-${req.id}`}>
            {T.allowSession}
          </button>
        )}
        <button class="danger" onClick={() => void app.answerApproval(req, false)}>
          {T.deny}
        </button>
        {sessionNote && (
          <span class="muted small session-note" id={`aps-${req.id}`}>
            {sessionNote}
          </span>
        )}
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

/** The cards the open session (or, with none open, any session) waits on the user with. */
export function waitingCards(app: AppState) {
  const sid = app.currentId.value;
  return {
    approvals: app.approvals.value.filter((a) => !sid || a.sessionId === sid),
    questions: app.questions.value.filter((q) => !sid || q.sessionId === sid),
    configs: app.configCards.value.filter((c) => !sid || c.sessionId === sid),
    reads: app.attachmentReads.value.filter((a) => !sid || a.sessionId === sid),
  };
}

export function Cards() {
  const app = useApp();
  const { approvals, questions, configs, reads } = waitingCards(app);
  // A card answered from the keyboard is removed with the focus in it: the focus goes on to
  // the next card waiting, or back to the message box, not to the top of the window. Cards
  // arriving take nothing: a keystroke meant for the message box must not answer one.
  const box = useRef<HTMLDivElement>(null);
  const answering = useRef(false);
  useEffect(() => {
    const seen = (e: FocusEvent) => void (answering.current = !!box.current && box.current.contains(e.target as Node));
    document.addEventListener("focusin", seen);
    return () => document.removeEventListener("focusin", seen);
  }, []);
  useEffect(() => {
    if (!answering.current || !focusLost()) return;
    answering.current = false;
    const next = box.current?.querySelector<HTMLElement>(".card button.primary, .card button");
    (next ?? document.querySelector<HTMLElement>("#composer-text"))?.focus();
  });
  if (!approvals.length && !questions.length && !configs.length && !reads.length) return null;
  return (
    <div class="cards" ref={box}>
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
