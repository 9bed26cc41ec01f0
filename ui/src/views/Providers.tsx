// Model services: the list, and a form to create or edit one with its models and their
// capability marks; fetching the model list asks the service itself.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Json, ProviderSave, ProviderView } from "../bridge/protocol";
import { explain, type Explained } from "../state/errors";
import { modelName } from "../state/app";
import { formProblem } from "./formCheck";
import { useRevealed } from "./reveal";
import { T } from "../texts";
import { Icon } from "./icons";
import { useApp } from "./context";
import { CHATGPT_TYPE, ChatGptAccount, ChatGptConnect } from "./ChatGpt";
import { COPILOT_TYPE, CopilotAccount, CopilotConnect } from "./Copilot";

export const PROVIDER_TYPES = [
  "openai-compatible", "openai", "azure", "openrouter", "claude", "gemini", "qwen", "kimi", "vertex", "vertex-claude",
  "ollama", "lm-studio", "local",
];

const PROTOCOLS = ["chat-completions", "responses", "anthropic-messages", "gemini"];

/** A service type by its name in the interface language; a type of the user's own as it is. */
export function typeLabel(type: string): string {
  return T.providerTypes[type] ?? type;
}

// Each capability with its one-line account of what the mark changes.
const CAPS = (): [string, string, string][] => [
  ["vision", T.capVision, T.capVisionHint], ["tools", T.capTools, T.capToolsHint],
  ["reasoning", T.capReasoning, T.capReasoningHint], ["audioInput", T.capAudio, T.capAudioHint],
];

type Caps = Record<string, Record<string, Json>>;

export function emptyForm(): ProviderSave {
  return { name: "", type: "openai-compatible", baseUrl: "", apiKey: "", enabled: true, models: [], capabilityOverrides: {} };
}

function fromView(p: ProviderView): ProviderSave {
  return {
    id: p.id, name: p.name, type: p.type, baseUrl: p.baseUrl, apiKey: "", enabled: p.enabled, models: [...p.models],
    capabilityOverrides: { ...(p.capabilityOverrides ?? {}) }, ...(p.apiProtocol ? { apiProtocol: p.apiProtocol } : {}),
    ...(p.routingMode ? { routingMode: p.routingMode } : {}),
  };
}

/** What the form needs to reach the service, in the shape "provider/discover" takes. */
function reach(f: ProviderSave, view?: ProviderView) {
  return {
    baseUrl: f.baseUrl.trim() || view?.defaultBaseUrl || "", type: f.type, apiKey: f.apiKey ?? "",
    ...(f.apiProtocol ? { apiProtocol: f.apiProtocol } : {}),
  };
}

/** The saved service's own address, type, protocol and key, nothing typed over them. */
function asSaved(f: ProviderSave, view?: ProviderView): view is ProviderView {
  return !!view && f.id === view.id && !f.apiKey && f.baseUrl === view.baseUrl && f.type === view.type &&
    (f.apiProtocol ?? "") === (view.apiProtocol ?? "");
}

/** The form's own copy of the service, started over when another service is chosen. */
function useProviderDraft(initial: ProviderSave) {
  const [f, setF] = useState<ProviderSave>(initial);
  const [modelsText, setModelsText] = useState(initial.models.join("\n"));
  const [fetchError, setFetchError] = useState<Explained | null>(null);
  const [status, setStatus] = useState("");
  // Another service chosen: the form starts over. Not on the first render, whose state already
  // is `initial` and may hold what was typed before the effect ran.
  const shownId = useRef(initial.id);
  useEffect(() => {
    if (shownId.current === initial.id) return;
    shownId.current = initial.id;
    setF(initial);
    setModelsText(initial.models.join("\n"));
    setFetchError(null);
    setStatus("");
  }, [initial.id]);
  return { f, setF, modelsText, setModelsText, fetchError, setFetchError, status, setStatus };
}

/** Where the service is and how it is reached: name, type, address, protocol, key, switch. */
function ConnectionFields({ f, setF, view }: { f: ProviderSave; setF: (next: (cur: ProviderSave) => ProviderSave) => void; view?: ProviderView }) {
  // Applied to the latest form, not the one of the last render: two inputs in a row (autofill,
  // a script) must not drop the first.
  const set = (patch: Partial<ProviderSave>) => setF((cur) => ({ ...cur, ...patch }));
  return (
    <>
      <label class="field">
        <span>{T.providerName}</span>
        <input required value={f.name} onInput={(e) => set({ name: (e.target as HTMLInputElement).value })} />
      </label>
      <label class="field">
        <span>{T.providerType}</span>
        <select value={f.type} onChange={(e) => set({ type: (e.target as HTMLSelectElement).value })}>
          {[...new Set([...PROVIDER_TYPES, f.type])].map((t) => (
            <option key={t} value={t}>
              {typeLabel(t)}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span>{T.baseUrl}</span>
        <input type="url" value={f.baseUrl} placeholder={view?.defaultBaseUrl ?? "https://…/v1"} onInput={(e) => set({ baseUrl: (e.target as HTMLInputElement).value })} />
      </label>
      <label class="field">
        <span>{T.protocol}</span>
        <select value={f.apiProtocol ?? ""} onChange={(e) => {
          const v = (e.target as HTMLSelectElement).value;
          setF((cur) => {
            const next = { ...cur };
            if (v) next.apiProtocol = v;
            else delete next.apiProtocol;
            return next;
          });
        }}>
          <option value="">{T.protocolDefault}</option>
          {PROTOCOLS.map((p) => (
            <option key={p} value={p}>
              {T.protocols[p] ?? p}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span>{T.apiKey}</span>
        <input
          type="password"
          autoComplete="off"
          value={f.apiKey ?? ""}
          placeholder={view?.apiKeySet ? T.apiKeySet : view?.apiKeyOptional ? T.apiKeyOptional : ""}
          onInput={(e) => set({ apiKey: (e.target as HTMLInputElement).value })}
        />
      </label>
      <label class="check">
        <input type="checkbox" checked={f.enabled} onChange={(e) => set({ enabled: (e.target as HTMLInputElement).checked })} />
        <span>{T.enabled}</span>
      </label>
    </>
  );
}

/** Each listed model's capability marks, with what each mark changes. */
function CapabilityMarks({ f, setF, view, models }: {
  f: ProviderSave; setF: (next: (cur: ProviderSave) => ProviderSave) => void; view?: ProviderView; models: string[];
}) {
  const caps: Caps = f.capabilityOverrides ?? {};
  const mark = (model: string, cap: string, on: boolean) =>
    setF((cur) => {
      const all = cur.capabilityOverrides ?? {};
      const entry = { ...(all[model] ?? {}) };
      entry[cap] = on ? "supported" : "unsupported";
      return { ...cur, capabilityOverrides: { ...all, [model]: entry } };
    });
  // The mark shows what a turn does with the model: the form's own mark when there is one,
  // else what the service's saved route knows of it. Only "unsupported" keeps tools away
  // (a model nothing is known of is offered tools); the other capabilities take effect only
  // when "supported".
  const routes = view && view.id === f.id ? (view.modelRoutes as Record<string, { capabilities?: Record<string, Json> }> | undefined) : undefined;
  const capOn = (model: string, cap: string) => {
    const own = caps[model]?.[cap];
    const known = typeof own === "string" && own !== "" ? own : routes?.[model]?.capabilities?.[cap];
    return cap === "tools" ? known !== "unsupported" : known === "supported";
  };
  return (
    <>
      <table class="caps">
        <caption class="sr-only">{T.capabilities}</caption>
        <thead>
          <tr>
            <th scope="col">{T.model}</th>
            {CAPS().map(([k, label]) => (
              <th key={k} scope="col" aria-describedby={`cap-hint-${k}`}>
                {label}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {models.map((m) => (
            <tr key={m}>
              <th scope="row">{m}</th>
              {CAPS().map(([k, label]) => (
                <td key={k}>
                  <input type="checkbox" aria-label={`${m} ${label}`} checked={capOn(m, k)} onChange={(e) => mark(m, k, (e.target as HTMLInputElement).checked)} />
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
      <dl class="cap-hints small">
        {CAPS().map(([k, label, hint]) => (
          <div key={k}>
            <dt>{label}</dt>
            <dd id={`cap-hint-${k}`}>{hint}</dd>
          </div>
        ))}
      </dl>
    </>
  );
}

/** Why the service could not be reached, with the one fix the form can make itself. */
function FetchError({ error, type, onUseLocal }: { error: Explained; type: string; onUseLocal: () => void }) {
  const ref = useRevealed<HTMLDivElement>(error.text + (error.cause ?? ""));
  return (
    <div ref={ref} class="form-error" role="alert">
      <div>{error.text}</div>
      {error.cause && <div class="small">{error.cause}</div>}
      {error.cause === T.httpNeedsLocalType && type !== "local" && (
        <button type="button" class="link" onClick={onUseLocal}>
          {T.useLocalType}
        </button>
      )}
    </div>
  );
}

export function ProviderForm({ initial, view, onSaved, submitLabel, needModels }: {
  initial: ProviderSave; view?: ProviderView; onSaved: (p: ProviderView) => void;
  /** the save button's text, when saving does more than save */
  submitLabel?: string;
  /** refuse to save a service without a model: one the user cannot chat with yet */
  needModels?: boolean;
}) {
  const app = useApp();
  const { f, setF, modelsText, setModelsText, fetchError, setFetchError, status, setStatus } = useProviderDraft(initial);
  const [busy, setBusy] = useState(false);
  const models = modelsText.split("\n").map((m) => m.trim()).filter(Boolean);
  const statusBox = useRevealed<HTMLParagraphElement>(status);

  const save = async (e: Event) => {
    e.preventDefault();
    const problem = formProblem(e.currentTarget as HTMLFormElement);
    if (problem) {
      setFetchError({ text: problem });
      return;
    }
    if (needModels && models.length === 0) {
      setFetchError({ text: T.needModelFirst });
      return;
    }
    setBusy(true);
    const caps: Caps = f.capabilityOverrides ?? {};
    const body: ProviderSave = { ...f, models, capabilityOverrides: Object.fromEntries(Object.entries(caps).filter(([m]) => models.includes(m))) };
    if (!body.apiKey) delete body.apiKey;
    const r = await app.guard(() => (body.id ? app.requests.providerUpdate({ ...body, id: body.id }) : app.requests.providerCreate(body)));
    setBusy(false);
    if (r) {
      await app.refreshProviders();
      // The first service added is the default model's too: scheduled tasks run with it, and
      // the settings never read "no default model" while the chat works.
      if (!body.id && !app.defaultModel.value && r.models[0]) await app.setDefaultModel({ providerId: r.id, model: modelName(r.models[0]) });
      // Said where it stays seen: saving a new service opens its saved form in place of this one.
      setStatus(T.providerSaved(r.name));
      app.toast(T.providerSaved(r.name));
      onSaved(r);
    }
  };

  // The service's model list. A saved service whose address and key are left as saved is asked
  // through its stored settings (and the list is kept with it); anything typed, a service not
  // saved yet included, is asked with what the form holds and nothing is stored.
  const listModels = async (): Promise<string[] | undefined> => {
    setBusy(true);
    setFetchError(null);
    setStatus("");
    let names: string[] | undefined;
    const saved = asSaved(f, view);
    try {
      const r = saved ? await app.requests.providerModels({ id: view!.id }) : await app.requests.providerDiscover(reach(f, view));
      names = (r?.models ?? []).filter((m): m is string => typeof m === "string");
    } catch (e) {
      // Shown in the form, next to the address and key it is about.
      setFetchError(explain(e instanceof Error ? e.message : String(e), { name: f.name || view?.name, baseUrl: reach(f, view).baseUrl }));
    }
    setBusy(false);
    if (names && saved) await app.refreshProviders();
    return names;
  };

  const fetchModels = async () => {
    const names = await listModels();
    if (!names) return;
    const merged = Array.from(new Set([...models, ...names]));
    setModelsText(merged.join("\n"));
    setStatus(T.modelsFetched(names.length));
  };

  const test = async () => {
    const names = await listModels();
    if (names) setStatus(T.testPassed(names.length));
  };

  const autoMark = async () => {
    if (!f.id) return;
    setBusy(true);
    const r = await app.guard(() => app.requests.providerAutoMark({ id: f.id! }));
    setBusy(false);
    if (r?.provider) {
      setF(fromView(r.provider));
      if (r.note) app.toast(r.note);
      await app.refreshProviders();
    }
  };

  return (
    <form class="form" noValidate onSubmit={save} aria-label={f.id ? f.name : T.addProvider}>
      <ConnectionFields f={f} setF={setF} view={view} />
      <label class="field">
        <span>
          {T.models} <span class="muted small">{T.modelsHint}</span>
        </span>
        <textarea rows={5} value={modelsText} onInput={(e) => setModelsText((e.target as HTMLTextAreaElement).value)} />
      </label>
      {models.length > 0 && <CapabilityMarks f={f} setF={setF} view={view} models={models} />}
      {status && (
        <p ref={statusBox} class="form-status small" role="status">
          {status}
        </p>
      )}
      {fetchError && <FetchError error={fetchError} type={f.type} onUseLocal={() => { setF((cur) => ({ ...cur, type: "local" })); setFetchError(null); }} />}
      <div class="form-actions">
        <button type="submit" class="primary" disabled={busy}>
          {submitLabel ?? T.save}
        </button>
        <button type="button" disabled={busy} onClick={() => void fetchModels()}>
          {T.fetchModels}
        </button>
        <button type="button" disabled={busy} onClick={() => void test()}>
          {T.testService}
        </button>
        {f.id && (
          <button type="button" disabled={busy} onClick={() => void autoMark()}>
            {T.autoMark}
          </button>
        )}
      </div>
    </form>
  );
}

export function ProvidersView() {
  const app = useApp();
  const list = app.providers.value;
  const [selected, setSelected] = useState<number | "new" | "chatgpt" | "copilot" | null>(app.providerFocus.peek());
  useEffect(() => {
    void app.refreshProviders();
  }, []);
  // A failure elsewhere that sent the user here names the service it concerns.
  const focus = app.providerFocus.value;
  useEffect(() => {
    if (focus === null) return;
    setSelected(focus);
    app.providerFocus.value = null;
  }, [focus]);
  // Nothing to pick yet: the form for the first service is the page.
  const loaded = app.providersLoaded.value;
  useEffect(() => {
    if (selected === null && list.length) setSelected(list[0]!.id);
    else if (selected === null && loaded && !list.length) setSelected("new");
  }, [list, loaded]);
  const current = typeof selected === "number" ? list.find((p) => p.id === selected) : undefined;
  const remove = async (p: ProviderView) => {
    if (!(await app.ask(T.deleteProvider))) return;
    await app.guard(() => app.requests.providerDelete({ id: p.id }));
    setSelected(null);
    await app.refreshProviders();
  };
  return (
    <div class="settings split">
      <nav aria-label={T.providers} class="settings-list">
        <h2>{T.providers}</h2>
        <button class="primary wide" onClick={() => setSelected("new")}>
          <Icon name="plus" /> {T.addProvider}
        </button>
        <button class={`wide${selected === "chatgpt" ? " active" : ""}`} aria-current={selected === "chatgpt" ? "true" : undefined} onClick={() => setSelected("chatgpt")}>
          {T.chatgptSignIn}
        </button>
        <button class={`wide${selected === "copilot" ? " active" : ""}`} aria-current={selected === "copilot" ? "true" : undefined} onClick={() => setSelected("copilot")}>
          {T.copilotConnect}
        </button>
        <ul>
          {list.map((p) => (
            <li key={p.id}>
              <button class={`entry${selected === p.id ? " active" : ""}`} aria-current={selected === p.id ? "true" : undefined} onClick={() => setSelected(p.id)}>
                <span class={`dot ${p.enabled ? "done" : "off"}`} aria-hidden="true" />
                {p.name} <span class="muted small">{typeLabel(p.type)} · {p.models.length}</span>
              </button>
            </li>
          ))}
        </ul>
      </nav>
      <section class="settings-main">
        {selected === "new" && <ProviderForm initial={emptyForm()} onSaved={(p) => setSelected(p.id)} />}
        {selected === "chatgpt" && <ChatGptConnect onSaved={(p) => setSelected(p ? p.id : null)} />}
        {selected === "copilot" && <CopilotConnect onSaved={(p) => setSelected(p ? p.id : null)} />}
        {current && (
          <>
            {current.type === CHATGPT_TYPE && <ChatGptAccount provider={current} />}
            {current.type === COPILOT_TYPE && <CopilotAccount provider={current} />}
            <ProviderForm initial={fromView(current)} view={current} onSaved={(p) => setSelected(p.id)} />
            <button class="danger" onClick={() => void remove(current)}>
              {T.delete}
            </button>
          </>
        )}
        {selected === null && <p class="muted pad">{list.length ? T.pickProvider : T.addProviderToStart}</p>}
      </section>
    </div>
  );
}
