// Cards for the agent's proposed setting changes (edited, then confirmed or cancelled by the
// user) and for reads of attachments that live on a paired phone.
import { useEffect, useState } from "preact/hooks";
import type { AttachmentRequest, ConfigCard, ConfigField, ConfigValues } from "../bridge/protocol";
import { T, serverText } from "../texts";
import { useApp } from "./context";

/** The values a card starts with: what it proposes, credentials always empty. */
export function initialValues(fields: ConfigField[]): ConfigValues {
  const out: ConfigValues = {};
  for (const f of fields) {
    if (typeof f.key !== "string") continue;
    if (f.kind === "boolean") out[f.key] = f.value === true || f.value === "true";
    else out[f.key] = f.secret || f.kind === "password" ? "" : typeof f.value === "string" ? f.value : String(f.value ?? "");
  }
  return out;
}

/** The first reason the form cannot be sent as it is, or "". */
export function checkValues(fields: ConfigField[], values: ConfigValues): string {
  for (const f of fields) {
    const v = values[f.key];
    if (typeof v !== "string") continue;
    const empty = v.trim() === "";
    // A stored credential left empty is kept by the server.
    if (empty && f.required && !(f.secret && f.isSet)) return T.configRequired(serverText(f.label));
    if (!empty && f.kind === "json") {
      try {
        JSON.parse(v);
      } catch {
        return T.configBadJson(serverText(f.label));
      }
    }
  }
  return "";
}

function FieldInput({ f, value, set, id }: { f: ConfigField; value: string | boolean; set: (v: string | boolean) => void; id: string }) {
  const secretHint = f.secret && f.isSet ? T.configSecretKept : "";
  if (f.kind === "boolean")
    return (
      <label class="check">
        <input id={id} type="checkbox" checked={value === true} onChange={(e) => set((e.target as HTMLInputElement).checked)} />
        <span>{serverText(f.label)}</span>
      </label>
    );
  const label = (
    <span>
      {serverText(f.label)}
      {f.required && <span class="muted small"> *</span>}
    </span>
  );
  const choices = f.options ?? f.choices;
  if (f.kind === "select" && Array.isArray(choices)) {
    const list = choices.includes(String(value)) || value === "" ? choices : [String(value), ...choices];
    return (
      <label class="field">
        {label}
        <select id={id} value={String(value)} onChange={(e) => set((e.target as HTMLSelectElement).value)}>
          {list.map((c) => (
            <option key={c} value={c}>
              {c}
            </option>
          ))}
        </select>
      </label>
    );
  }
  if (f.kind === "json")
    return (
      <label class="field">
        {label}
        <textarea id={id} rows={3} class="mono" spellcheck={false} value={String(value)} placeholder={secretHint} onInput={(e) => set((e.target as HTMLTextAreaElement).value)} />
      </label>
    );
  return (
    <label class="field">
      {label}
      <input
        id={id}
        type={f.kind === "password" || f.secret ? "password" : "text"}
        autoComplete="off"
        value={String(value)}
        placeholder={secretHint}
        aria-required={f.required && !(f.secret && f.isSet) ? "true" : undefined}
        onInput={(e) => set((e.target as HTMLInputElement).value)}
      />
    </label>
  );
}

interface Runs {
  command: string;
  args: string[];
  env: string[];
}

/** What a stdio server's test or enable will start, as the agent stored it. */
function runsOf(card: ConfigCard): Runs | null {
  const r = card["runs"] as { command?: unknown; args?: unknown; env?: unknown } | undefined;
  if (!r || typeof r !== "object" || typeof r.command !== "string") return null;
  const strings = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
  return { command: r.command, args: strings(r.args), env: strings(r.env) };
}

// Shown verbatim, one argument per line, so the user sees exactly what will run.
function RunsDetail({ runs }: { runs: Runs }) {
  return (
    <div class="config-runs" aria-label={T.configRuns}>
      <div class="muted small">{T.configRuns}</div>
      <pre class="plain">{runs.command}</pre>
      {runs.args.length > 0 && (
        <div class="kv">
          <span class="muted">{T.configRunsArgs}</span>
          <pre class="plain">{runs.args.join("\n")}</pre>
        </div>
      )}
      {runs.env.length > 0 && (
        <div class="kv">
          <span class="muted">{T.configRunsEnv}</span> <code>{runs.env.join(", ")}</code>
        </div>
      )}
    </div>
  );
}

export function ConfigCardView({ card }: { card: ConfigCard }) {
  const app = useApp();
  const [values, setValues] = useState<ConfigValues>(() => initialValues(card.fields));
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [expired, setExpired] = useState(() => typeof card.expiresAt === "number" && card.expiresAt <= Date.now());
  useEffect(() => {
    if (typeof card.expiresAt !== "number" || expired) return;
    // Timers take at most a 32-bit delay; a far expiry is simply not watched.
    const left = card.expiresAt - Date.now();
    if (left > 2 ** 31 - 1) return;
    const t = setTimeout(() => setExpired(true), Math.max(0, left));
    return () => clearTimeout(t);
  }, [card.expiresAt]);
  const fields = card.fields.filter((f) => f && typeof f.key === "string");
  const answer = async (a: { cancel: true } | { values: ConfigValues }) => {
    setBusy(true);
    const r = await app.answerConfiguration(card, a);
    setBusy(false);
    if (!r.ok) setError(r.error);
  };
  const submit = (e: Event) => {
    e.preventDefault();
    const problem = checkValues(fields, values);
    if (problem) return setError(problem);
    setError("");
    void answer({ values });
  };
  const minutes = typeof card.expiresAt === "number" ? Math.max(0, Math.ceil((card.expiresAt - Date.now()) / 60000)) : null;
  return (
    <form class="card config" role="dialog" aria-labelledby={`cf-${card.id}`} onSubmit={submit}>
      <header id={`cf-${card.id}`}>
        <span class="badge">{T.configBadge}</span> {serverText(card.title)} · {serverText(card.categoryLabel)} · {serverText(card.operationLabel)}
      </header>
      <div class="card-detail">
        <div class="muted small">
          {T.configTarget}{T.colon}{card.targetName ?? card.targetId ?? T.configNew}
          {!expired && minutes !== null && minutes <= 60 && <> · {T.configExpiresIn(minutes)}</>}
        </div>
        {card.note && <p class="plain">{serverText(card.note)}</p>}
        {Array.isArray(card.noteDetails) && card.noteDetails.some((d) => typeof d === "string") && (
          <ul class="note-details">
            {card.noteDetails.filter((d): d is string => typeof d === "string").map((d, i) => (
              <li key={i}>{d}</li>
            ))}
          </ul>
        )}
        {runsOf(card) && <RunsDetail runs={runsOf(card)!} />}
        {fields.map((f) => (
          <FieldInput key={f.key} id={`cf-${card.id}-${f.key}`} f={f} value={values[f.key] ?? ""} set={(v) => setValues({ ...values, [f.key]: v })} />
        ))}
        {expired && <p class="muted" role="status">{T.configExpired}</p>}
        {error && (
          <p class="card-error" role="alert">
            {error}
          </p>
        )}
      </div>
      <footer>
        <button type="submit" class="primary" disabled={busy || expired}>
          {T.configConfirm}
        </button>
        <button type="button" disabled={busy} onClick={() => void answer({ cancel: true })}>
          {T.cancel}
        </button>
      </footer>
    </form>
  );
}

export function AttachmentCard({ req }: { req: AttachmentRequest }) {
  const app = useApp();
  const can = app.client.canRespond;
  const range = `${req.mode}${req.section ? ` §${req.section}` : ""} · ${req.offset}${req.limit ? `+${req.limit}` : ""}`;
  return (
    <section class="card attachment" role="dialog" aria-labelledby={`at-${req.id}`}>
      <header id={`at-${req.id}`}>
        <span class="badge">{T.attachmentBadge}</span> {T.attachmentAsk}
      </header>
      <div class="card-detail">
        {req.attachmentId && <div class="kv"><span class="muted">{T.attachmentItem}</span> <code>{req.attachmentId}</code></div>}
        {req.member && <div class="kv"><span class="muted">{T.attachmentMember}</span> <code>{req.member}</code></div>}
        <div class="kv"><span class="muted">{T.attachmentRange}</span> <code>{range}</code></div>
        {!can && <p class="muted">{T.attachmentUnavailable}</p>}
      </div>
      <footer>
        <button class="danger" disabled={!can} onClick={() => void app.refuseAttachment(req)}>
          {T.attachmentRefuse}
        </button>
      </footer>
    </section>
  );
}
