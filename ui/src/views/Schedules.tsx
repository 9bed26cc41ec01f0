// Scheduled tasks: the store's list with each task's next and last run, and "run now", which
// asks the desktop to start the task at once and answers the session the run went into.
import { useEffect, useState } from "preact/hooks";
import type { Json, ScheduleTask } from "../bridge/protocol";
import { T } from "../texts";
import { useApp } from "./context";

function text(e: unknown) {
  return e instanceof Error ? e.message : String(e);
}

function when(iso: string | undefined): string {
  if (!iso) return "—";
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString();
}

/** Enumerations arrive as a string or as an object whose one key is the name. */
function enumName(v: Json | undefined): string {
  if (typeof v === "string") return v;
  if (v && typeof v === "object" && !Array.isArray(v)) return Object.keys(v)[0] ?? "";
  return "";
}

export function SchedulesView() {
  const app = useApp();
  const [tasks, setTasks] = useState<ScheduleTask[] | null>(null);
  const [error, setError] = useState("");
  const [running, setRunning] = useState<string | null>(null);
  const [result, setResult] = useState<Record<string, { sessionId?: string; error?: string }>>({});

  const load = async () => {
    try {
      const r = await app.client.rpc("schedule/list", {});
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

  return (
    <div class="settings schedules">
      <h2>{T.schedules}</h2>
      {error && (
        <p class="card-error" role="alert">
          {error}
        </p>
      )}
      {tasks === null && <p class="muted">{T.loading}</p>}
      {tasks && tasks.length === 0 && !error && <p class="muted">{T.noSchedules}</p>}
      <ul class="schedule-list">
        {(tasks ?? []).map((t) => {
          const r = result[t.id];
          const status = enumName(t.lastStatus);
          return (
            <li key={t.id} class="schedule">
              <header class="job-head">
                <span class={`dot ${t.enabled ? "done" : "off"}`} aria-hidden="true" />
                <strong>{t.name}</strong>
                {!t.enabled && <span class="muted small">{T.scheduleOff}</span>}
                <span class="grow" />
                <button type="button" disabled={running !== null} onClick={() => void runNow(t)} aria-label={`${T.runScheduleNow} ${t.name}`}>
                  {T.runScheduleNow}
                </button>
              </header>
              <p class="muted small schedule-prompt">{t.prompt}</p>
              <div class="kv small">
                <span class="muted">{T.nextRun}</span> {when(t.nextRunAt)} · <span class="muted">{T.lastRun}</span> {when(t.lastRunAt)}
                {status && ` · ${T.scheduleStatus[status] ?? status}`}
              </div>
              {t.lastError && <p class="card-error small">{t.lastError}</p>}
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
        })}
      </ul>
    </div>
  );
}
