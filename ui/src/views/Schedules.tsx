// Scheduled tasks: the store's list with each task's next and last run and last result,
// creating and editing a task with its rule, switching it on and off, deleting it, and "run
// now", which asks the desktop to start the task at once and answers the session the run
// went into.
import type { ComponentChildren, Ref } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { Json, ScheduleSave, ScheduleTask } from "../bridge/protocol";
import { T, serverText } from "../texts";
import { useApp } from "./context";
import { formProblem } from "./formCheck";
import { useFocusBack } from "./focusBack";
import { ModelSelect, type ModelRef } from "./DefaultModel";
import { failureText } from "../state/errors";
import { localDateTime } from "../state/dateFormat";

function text(e: unknown) {
  return failureText(e);
}

function when(iso: string | undefined): string {
  if (!iso) return "—";
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : localDateTime(d);
}

/** Enumerations arrive as a string or as an object whose one key is the name. */
function enumName(v: Json | undefined): string {
  if (typeof v === "string") return v;
  if (v && typeof v === "object" && !Array.isArray(v)) return Object.keys(v)[0] ?? "";
  return "";
}

type Kind = "daily" | "weekdays" | "weekly" | "interval" | "once";
const KINDS: Kind[] = ["daily", "weekdays", "weekly", "interval", "once"];

interface Draft {
  id?: string; name: string; prompt: string; workspace: string; kind: Kind; time: string; days: number[];
  every: string; at: string; enabled: boolean;
}

function sameModel(a: ModelRef | null, b: ModelRef | null) {
  return !!a && !!b && a.providerId === b.providerId && a.model === b.model;
}

/** A local "YYYY-MM-DDTHH:MM" for the date-time field, from a UTC instant. */
function localInput(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

function draftOf(t?: ScheduleTask): Draft {
  const rule = (t?.rule ?? {}) as Record<string, Json>;
  const kind = (KINDS as string[]).includes(String(rule.kind)) ? (rule.kind as Kind) : "daily";
  return {
    id: t?.id, name: t?.name ?? "", prompt: t?.prompt ?? "", workspace: t?.workspace ?? "", kind,
    time: typeof rule.time === "string" ? rule.time : "09:00",
    days: Array.isArray(rule.days) ? (rule.days as number[]) : [1],
    every: typeof rule.everyMinutes === "number" ? String(rule.everyMinutes) : "30",
    at: typeof rule.at === "string" ? localInput(rule.at) : "", enabled: t?.enabled ?? true,
  };
}

function ruleOf(d: Draft): Json {
  switch (d.kind) {
    case "weekly": return { kind: "weekly", time: d.time, days: d.days };
    case "interval": return { kind: "interval", everyMinutes: Number(d.every) };
    case "once": {
      const at = new Date(d.at);
      return { kind: "once", at: Number.isNaN(at.getTime()) ? d.at : at.toISOString() };
    }
    default: return { kind: d.kind, time: d.time };
  }
}

function Editor(props: { draft: Draft; onSaved: () => void; onCancel: () => void; box: Ref<HTMLFormElement> }) {
  const app = useApp();
  const [d, setD] = useState(props.draft);
  // Every task runs with the default model; a form that finds none offers the composer's.
  const [model, setModel] = useState<ModelRef | null>(app.defaultModel.value ?? app.model.value);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const set = (p: Partial<Draft>) => setD({ ...d, ...p });
  const save = async (e: Event) => {
    e.preventDefault();
    const problem = formProblem(e.currentTarget as HTMLFormElement);
    if (problem) {
      setError(problem);
      return;
    }
    if (!model) {
      setError(T.scheduleNeedsModel);
      return;
    }
    setBusy(true);
    setError("");
    const request: ScheduleSave = { name: d.name, prompt: d.prompt, rule: ruleOf(d), enabled: d.enabled, workspace: d.workspace };
    if (d.id) request.id = d.id;
    try {
      if (!sameModel(model, app.defaultModel.value) && !(await app.setDefaultModel(model))) {
        setBusy(false);
        return;
      }
      await app.requests.scheduleSave(request);
      props.onSaved();
    } catch (err) {
      setError(text(err));
    }
    setBusy(false);
  };
  const field = (label: string, control: ComponentChildren, hint?: string) => (
    <label class="field">
      <span>{label}</span>
      {control}
      {hint && <span class="muted small">{hint}</span>}
    </label>
  );
  return (
    <form ref={props.box} class="form schedule-editor" noValidate aria-label={d.id ? T.editSchedule : T.newSchedule} onSubmit={(e) => void save(e)}>
      <h3>{d.id ? `${T.editSchedule} · ${d.name}` : T.newSchedule}</h3>
      {field(T.scheduleName, <input name="name" value={d.name} onInput={(e) => set({ name: e.currentTarget.value })} />)}
      {field(T.schedulePrompt, <textarea name="prompt" rows={4} value={d.prompt} onInput={(e) => set({ prompt: e.currentTarget.value })} />)}
      <div class="form-row">
        {field(T.scheduleRule, (
          <select name="kind" value={d.kind} onChange={(e) => set({ kind: e.currentTarget.value as Kind })}>
            {KINDS.map((k) => <option key={k} value={k}>{T.scheduleKinds[k] ?? k}</option>)}
          </select>
        ))}
        {(d.kind === "daily" || d.kind === "weekdays" || d.kind === "weekly") &&
          field(T.scheduleTime, <input name="time" type="time" required value={d.time} onInput={(e) => set({ time: e.currentTarget.value })} />)}
        {d.kind === "interval" &&
          field(T.scheduleEvery, <input name="every" type="number" required min={5} value={d.every} onInput={(e) => set({ every: e.currentTarget.value })} />)}
        {d.kind === "once" &&
          field(T.scheduleAt, <input name="at" type="datetime-local" required value={d.at} onInput={(e) => set({ at: e.currentTarget.value })} />)}
      </div>
      {d.kind === "weekly" && (
        <fieldset class="schedule-days">
          <legend>{T.scheduleDays}</legend>
          {T.weekdayNames.map((n, i) => (
            <label key={i} class="check">
              <input type="checkbox" name={`day${i}`} checked={d.days.includes(i)}
                onChange={(e) => set({ days: e.currentTarget.checked ? [...d.days, i].sort() : d.days.filter((x) => x !== i) })} />
              <span>{n}</span>
            </label>
          ))}
        </fieldset>
      )}
      {field(T.scheduleModel, app.providers.value.some((p) => p.enabled && p.models.length)
        ? <ModelSelect name="model" label={T.scheduleModel} value={model} onChange={setModel} />
        : <span class="muted small">{T.noModel}</span>, T.scheduleModelHint)}
      {field(T.scheduleWorkspace, <input name="workspace" value={d.workspace} placeholder={T.scheduleWorkspaceDefault} onInput={(e) => set({ workspace: e.currentTarget.value })} />)}
      <label class="check"><input type="checkbox" name="enabled" checked={d.enabled} onChange={(e) => set({ enabled: e.currentTarget.checked })} /><span>{T.scheduleEnabled}</span></label>
      {error && <p class="form-error" role="alert">{error}</p>}
      <div class="form-actions">
        <button type="submit" class="primary" disabled={busy}>{T.save}</button>
        <button type="button" onClick={props.onCancel}>{T.cancel}</button>
      </div>
    </form>
  );
}

/** One task in the list: its switch and actions, its times and its last outcome. */
function ScheduleItem({ task: t, result: r, running, onEdit, change, runNow }: {
  task: ScheduleTask;
  result: { sessionId?: string; error?: string } | undefined;
  running: string | null;
  onEdit: () => void;
  change: (t: ScheduleTask, act: () => Promise<unknown>) => Promise<void>;
  runNow: (t: ScheduleTask) => Promise<void>;
}) {
  const app = useApp();
  const status = enumName(t.lastStatus);
  return (
    <li class="schedule">
      <header class="job-head">
        <span class={`dot ${t.enabled ? "done" : "off"}`} aria-hidden="true" />
        <strong>{t.name}</strong>
        {!t.enabled && <span class="muted small">{T.scheduleOff}</span>}
        <span class="grow" />
        <label class="small">
          <input type="checkbox" checked={t.enabled} aria-label={`${T.scheduleEnabled} ${t.name}`}
            onChange={(e) => void change(t, () => app.requests.scheduleToggle({ id: t.id, enabled: e.currentTarget.checked }))} />
          {T.scheduleEnabled}
        </label>
        <button type="button" onClick={onEdit} aria-label={`${T.editSchedule} ${t.name}`}>{T.editSchedule}</button>
        <button type="button" onClick={() => void change(t, () => app.requests.scheduleDelete({ id: t.id }))} aria-label={`${T.delete} ${t.name}`}>{T.delete}</button>
        <button type="button" disabled={running !== null} onClick={() => void runNow(t)} aria-label={`${T.runScheduleNow} ${t.name}`}>
          {T.runScheduleNow}
        </button>
      </header>
      <p class="muted small schedule-prompt">{t.prompt}</p>
      <div class="kv small">
        <span class="muted">{T.nextRun}</span> {when(t.nextRunAt)} · <span class="muted">{T.lastRun}</span> {when(t.lastRunAt)}
        {status && ` · ${T.scheduleStatus[status] ?? status}`}
      </div>
      {typeof t.lastResult === "string" && <p class="small schedule-result"><span class="muted">{T.lastResult}</span> {t.lastResult}</p>}
      {t.stoppedReason && <p class="muted small">{T.scheduleStopped}{t.stoppedReason}</p>}
      {t.lastError && <p class="card-error small">{serverText(t.lastError)}</p>}
      {r?.error && (
        <p class="card-error" role="alert">
          {r.error}
        </p>
      )}
      {r?.sessionId && (
        <p role="status">
          {T.scheduleStarted}{" "}
          <button type="button" class="link" onClick={() => void app.openSession(r.sessionId!)}>
            {T.openSession}
          </button>
        </p>
      )}
    </li>
  );
}

export function SchedulesView() {
  const app = useApp();
  const [tasks, setTasks] = useState<ScheduleTask[] | null>(null);
  const [error, setError] = useState("");
  const [running, setRunning] = useState<string | null>(null);
  const [result, setResult] = useState<Record<string, { sessionId?: string; error?: string }>>({});
  const [editing, setEditing] = useState<Draft | null>(null);
  const newButton = useRef<HTMLButtonElement>(null);
  const editor = useRef<HTMLFormElement>(null);
  useFocusBack(!!editing, newButton, editor);

  const load = async () => {
    try {
      const r = await app.requests.scheduleList({});
      setTasks(Array.isArray(r) ? r.filter((t) => t && typeof t.id === "string") : []);
      setError("");
    } catch (e) {
      setTasks([]);
      setError(text(e));
    }
  };

  useEffect(() => {
    void load();
    return app.client.onNotification((method, params) => {
      const list = (params as { tasks?: unknown }).tasks;
      if (method === ("schedule/changed" as never) && Array.isArray(list)) setTasks(list as ScheduleTask[]);
    });
  }, []);

  const runNow = async (t: ScheduleTask) => {
    setRunning(t.id);
    try {
      const sessionId = await app.client.command("desktop_run_schedule", { id: t.id });
      setResult((r) => ({ ...r, [t.id]: { sessionId } }));
      app.toast(T.scheduleStarted);
      await app.refreshSessions();
    } catch (e) {
      setResult((r) => ({ ...r, [t.id]: { error: text(e) } }));
    }
    setRunning(null);
  };

  const change = async (t: ScheduleTask, act: () => Promise<unknown>) => {
    try {
      await act();
      setResult((r) => ({ ...r, [t.id]: {} }));
      await load();
    } catch (e) {
      setResult((r) => ({ ...r, [t.id]: { error: text(e) } }));
    }
  };

  return (
    <div class="settings schedules">
      <h2>{T.schedules}</h2>
      {!app.defaultModel.value && !editing && (
        <p class="form-error" role="status">
          {T.defaultModelUnset}{" "}
          <button type="button" class="link" onClick={() => (app.view.value = "preferences")}>{T.preferences}</button>
        </p>
      )}
      {editing ? (
        <Editor draft={editing} box={editor} onCancel={() => setEditing(null)} onSaved={() => { setEditing(null); void load(); }} />
      ) : (
        <button ref={newButton} type="button" class="new-schedule" onClick={() => setEditing(draftOf())}>{T.newSchedule}</button>
      )}
      {error && (
        <p class="card-error" role="alert">
          {error}
        </p>
      )}
      {tasks === null && <p class="muted">{T.loading}</p>}
      {tasks && tasks.length === 0 && !error && <p class="muted">{T.noSchedules}</p>}
      <ul class="schedule-list">
        {(tasks ?? []).map((t) => (
          <ScheduleItem key={t.id} task={t} result={result[t.id]} running={running} onEdit={() => setEditing(draftOf(t))} change={change} runNow={runNow} />
        ))}
      </ul>
    </div>
  );
}
