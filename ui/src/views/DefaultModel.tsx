// The default model: a desktop setting that scheduled tasks run with and that new chats start
// with. The preferences show and set it; the scheduled-task form offers the same choice.
import { modelName } from "../state/app";
import { T } from "../texts";
import { useApp } from "./context";

export interface ModelRef { providerId: number; model: string }

export const modelKey = (m: ModelRef | null | undefined) => (m ? `${m.providerId}|${m.model}` : "");

export function parseModelKey(v: string): ModelRef | null {
  const [pid, ...rest] = v.split("|");
  const providerId = Number(pid);
  const model = rest.join("|");
  return Number.isInteger(providerId) && providerId > 0 && model ? { providerId, model } : null;
}

/** A select of every model of the enabled services, grouped by service. */
export function ModelSelect({ value, onChange, name, label, id }: { value: ModelRef | null; onChange: (m: ModelRef) => void; name?: string; label: string; id?: string }) {
  const app = useApp();
  const providers = app.providers.value.filter((p) => p.enabled && p.models.length > 0);
  return (
    <select id={id} name={name} aria-label={label} value={modelKey(value)} onChange={(e) => {
      const m = parseModelKey((e.target as HTMLSelectElement).value);
      if (m) onChange(m);
    }}>
      {!value && <option value="">{T.chooseModel}</option>}
      {providers.map((p) => (
        <optgroup key={p.id} label={p.name}>
          {p.models.map((entry) => {
            const m = modelName(entry);
            return <option key={m} value={`${p.id}|${m}`}>{m}</option>;
          })}
        </optgroup>
      ))}
    </select>
  );
}

/** The preferences' field: picking a model stores it at once. */
export function DefaultModelField() {
  const app = useApp();
  const current = app.defaultModel.value;
  const none = app.providers.value.every((p) => !p.enabled || p.models.length === 0);
  return (
    <label class="field">
      <span>{T.defaultModel}</span>
      {none ? (
        <span class="muted small">{T.noModel}</span>
      ) : (
        <ModelSelect label={T.defaultModel} value={current} onChange={(m) => void app.setDefaultModel(m)} />
      )}
      <span class="muted small">{current ? T.defaultModelHint : T.defaultModelUnset}</span>
    </label>
  );
}
