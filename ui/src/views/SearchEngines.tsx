// Search engines in the preferences: the configured engines (a stored key shows only as
// set), a form to add or edit one, a test search with the engine as stored, the enable
// switch and "make default", which leaves only that engine enabled.
import type { Ref } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { SearchEngineChanges, SearchEngineView } from "../bridge/protocol";
import { T } from "../texts";
import { useApp } from "./context";
import { useFocusBack } from "./focusBack";
import { failureText } from "../state/errors";

const PROVIDERS = ["tavily", "serpapi", "aliyun-iqs"] as const;

function text(e: unknown) {
  return failureText(e);
}

interface Draft {
  id: number | null;
  provider: string;
  name: string;
  baseUrl: string;
  apiKey: string;
  keySet: boolean;
}

function draftOf(e: SearchEngineView | null): Draft {
  if (!e) return { id: null, provider: "tavily", name: "", baseUrl: "", apiKey: "", keySet: false };
  return { id: e.id, provider: e.provider, name: e.name, baseUrl: e.baseUrl, apiKey: "", keySet: e.apiKeySet };
}

/** One configured engine: its switch, test, default and edit actions, and how it stands. */
function EngineItem({ engine: e, report, isDefault, testing, run, test, makeDefault, onEdit }: {
  engine: SearchEngineView;
  report: { ok: boolean; text: string } | undefined;
  isDefault: boolean;
  testing: number | null;
  run: (step: () => Promise<unknown>) => Promise<boolean>;
  test: (e: SearchEngineView) => Promise<void>;
  makeDefault: (e: SearchEngineView) => Promise<boolean>;
  onEdit: () => void;
}) {
  const app = useApp();
  return (
    <li class="schedule search-engine">
      <header class="job-head">
        <span class={`dot ${e.enabled && e.apiKeySet ? "done" : "off"}`} aria-hidden="true" />
        <strong>{e.name}</strong>
        <span class="muted small">{T.searchProviders[e.provider] ?? e.provider}</span>
        {isDefault && <span class="badge">{T.searchIsDefault}</span>}
        <span class="grow" />
        <label class="check">
          <input
            type="checkbox"
            aria-label={`${T.searchEnabled} ${e.name}`}
            checked={e.enabled}
            onChange={(ev) => void run(() => app.requests.searchUpdate({ id: e.id, enabled: (ev.target as HTMLInputElement).checked }))}
          />
          <span>{T.searchEnabled}</span>
        </label>
        <button type="button" disabled={testing !== null} onClick={() => void test(e)} aria-label={`${T.searchTest} ${e.name}`}>
          {testing === e.id ? T.searchTesting : T.searchTest}
        </button>
        <button type="button" onClick={() => void makeDefault(e)} aria-label={`${T.searchDefault} ${e.name}`}>
          {T.searchDefault}
        </button>
        <button type="button" onClick={onEdit} aria-label={`${T.searchEdit} ${e.name}`}>
          {T.searchEdit}
        </button>
        <button type="button" onClick={() => void run(() => app.requests.searchDelete({ id: e.id }))} aria-label={`${T.searchDelete} ${e.name}`}>
          {T.searchDelete}
        </button>
      </header>
      <div class="kv small" role="status">
        {e.baseUrl || "—"} · {e.apiKeySet ? T.searchKeySet : T.searchKeyMissing}
        {report && <span class={report.ok ? "" : "card-error"}> · {report.text}</span>}
      </div>
    </li>
  );
}

/** The form that adds an engine or edits one; an empty key field keeps the stored key. */
function EngineForm({ draft: d, setDraft, onSubmit, onCancel, box }: {
  draft: Draft;
  setDraft: (patch: Partial<Draft>) => void;
  onSubmit: () => void;
  onCancel: () => void;
  box: Ref<HTMLFormElement>;
}) {
  return (
    <form ref={box} class="form search-form" onSubmit={(ev) => (ev.preventDefault(), onSubmit())}>
      <label class="field">
        <span>{T.searchProvider}</span>
        <select value={d.provider} onChange={(ev) => setDraft({ provider: (ev.target as HTMLSelectElement).value })}>
          {PROVIDERS.map((p) => (
            <option key={p} value={p}>
              {T.searchProviders[p] ?? p}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span>{T.searchName}</span>
        <input value={d.name} onInput={(ev) => setDraft({ name: (ev.target as HTMLInputElement).value })} />
      </label>
      <label class="field">
        <span>{T.searchBaseUrl}</span>
        <input value={d.baseUrl} onInput={(ev) => setDraft({ baseUrl: (ev.target as HTMLInputElement).value })} />
      </label>
      <label class="field">
        <span>{T.searchApiKey}</span>
        <input type="password" autocomplete="off" value={d.apiKey} onInput={(ev) => setDraft({ apiKey: (ev.target as HTMLInputElement).value })} />
        {d.keySet && <span class="muted small">{T.searchKeyKeep}</span>}
      </label>
      <div class="row">
        <button type="submit">{T.searchSave}</button>
        <button type="button" onClick={onCancel}>
          {T.searchCancel}
        </button>
      </div>
    </form>
  );
}

export function SearchEnginesSection() {
  const app = useApp();
  const [engines, setEngines] = useState<SearchEngineView[] | null>(null);
  const [error, setError] = useState("");
  const [editing, setEditing] = useState<Draft | null>(null);
  const addButton = useRef<HTMLButtonElement>(null);
  const formBox = useRef<HTMLFormElement>(null);
  useFocusBack(!!editing, addButton, formBox);
  const [reports, setReports] = useState<Record<number, { ok: boolean; text: string }>>({});
  const [testing, setTesting] = useState<number | null>(null);

  const load = async () => {
    try {
      const r = await app.requests.searchList({});
      setEngines(r.engines);
      setError("");
    } catch (e) {
      setEngines([]);
      setError(text(e));
    }
  };
  useEffect(() => void load(), []);

  const run = async (step: () => Promise<unknown>) => {
    try {
      await step();
      setError("");
      await load();
      return true;
    } catch (e) {
      setError(text(e));
      return false;
    }
  };

  const submit = async () => {
    if (!editing) return;
    const changes: SearchEngineChanges = { provider: editing.provider, name: editing.name, baseUrl: editing.baseUrl };
    // An empty key field keeps the stored key.
    if (editing.apiKey.trim()) changes.apiKey = editing.apiKey;
    const id = editing.id;
    const ok = await run(() => (id === null ? app.requests.searchCreate(changes) : app.requests.searchUpdate({ ...changes, id })));
    if (ok) {
      setEditing(null);
      app.toast(T.searchSaved);
    }
  };

  const test = async (e: SearchEngineView) => {
    setTesting(e.id);
    try {
      const r = await app.requests.searchTest({ id: e.id, query: "Tovira" });
      setReports((all) => ({ ...all, [e.id]: { ok: true, text: T.searchTestOk(r.results.length) } }));
    } catch (err) {
      setReports((all) => ({ ...all, [e.id]: { ok: false, text: text(err) } }));
    }
    setTesting(null);
  };

  const makeDefault = (e: SearchEngineView) =>
    run(async () => {
      await app.requests.searchUpdate({ id: e.id, enabled: true });
      for (const other of engines ?? []) if (other.id !== e.id && other.enabled) await app.requests.searchUpdate({ id: other.id, enabled: false });
    });

  const active = (engines ?? []).find((e) => e.enabled && e.apiKeySet);
  const setDraft = (patch: Partial<Draft>) => setEditing((cur) => (cur ? { ...cur, ...patch } : cur));

  return (
    <section class="search-engines" aria-label={T.searchEngines}>
      <h3>{T.searchEngines}</h3>
      <p class="muted small">{T.searchIntro}</p>
      {error && (
        <p class="card-error" role="alert">
          {error}
        </p>
      )}
      {engines === null && <p class="muted">{T.loading}</p>}
      {engines && engines.length === 0 && !error && <p class="muted">{T.searchNone}</p>}
      <ul class="schedule-list">
        {(engines ?? []).map((e) => (
          <EngineItem key={e.id} engine={e} report={reports[e.id]} isDefault={active?.id === e.id} testing={testing} run={run} test={test}
            makeDefault={makeDefault} onEdit={() => setEditing(draftOf(e))} />
        ))}
      </ul>
      {!editing && (
        <button ref={addButton} type="button" onClick={() => setEditing(draftOf(null))}>
          {T.searchAdd}
        </button>
      )}
      {editing && <EngineForm draft={editing} setDraft={setDraft} onSubmit={() => void submit()} onCancel={() => setEditing(null)} box={formBox} />}
    </section>
  );
}
