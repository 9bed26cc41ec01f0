// The media roles of the desktop settings: which service and model generates pictures,
// speaks, transcribes dictation and describes images for models that cannot see them.
// Each role is saved as {providerId, model}; a role without a model is left out, so its
// tool is not offered.
import { useState } from "preact/hooks";
import type { Json } from "../bridge/protocol";
import { T } from "../texts";
import { useApp } from "./context";

type Role = "image" | "tts" | "stt" | "vision";
interface RoleModel {
  providerId: number;
  model: string;
}

const ROLES: { role: Role; label: () => string }[] = [
  { role: "image", label: () => T.mediaRoleImage },
  { role: "tts", label: () => T.mediaRoleTts },
  { role: "stt", label: () => T.mediaRoleStt },
  { role: "vision", label: () => T.mediaRoleVision },
];

function readRoles(value: Json | undefined): Partial<Record<Role, RoleModel>> {
  const out: Partial<Record<Role, RoleModel>> = {};
  if (!value || typeof value !== "object" || Array.isArray(value)) return out;
  for (const { role } of ROLES) {
    const r = (value as Record<string, Json>)[role] as { providerId?: unknown; model?: unknown } | undefined;
    if (r && typeof r.providerId === "number" && typeof r.model === "string") out[role] = { providerId: r.providerId, model: r.model };
  }
  return out;
}

function RoleRow({ role, label, current, save }: { role: Role; label: string; current?: RoleModel; save: (r: RoleModel | null) => void }) {
  const app = useApp();
  const providers = app.providers.value;
  const [model, setModel] = useState(current?.model ?? "");
  // The chosen service is kept here until a model is named with it: only both make a role.
  const [provider, setProvider] = useState<number | undefined>(current?.providerId);
  const models = providers.find((p) => p.id === provider)?.models.map((m) => m.split("=")[0]!) ?? [];
  const list = `media-models-${role}`;
  const commit = (providerId: number | undefined, name: string) => {
    const trimmed = name.trim();
    if (providerId === undefined) {
      if (current) save(null);
      return;
    }
    if (trimmed && (providerId !== current?.providerId || trimmed !== current?.model)) save({ providerId, model: trimmed });
  };
  return (
    <div class="media-role">
      <label class="field">
        <span>{label}</span>
        <select
          aria-label={label}
          value={provider === undefined ? "" : String(provider)}
          onChange={(e) => {
            const v = (e.target as HTMLSelectElement).value;
            const chosen = v ? Number(v) : undefined;
            setProvider(chosen);
            commit(chosen, model);
          }}
        >
          <option value="">{T.mediaRoleNone}</option>
          {providers.map((p) => (
            <option key={p.id} value={String(p.id)}>
              {p.name}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span>{T.mediaRoleModel(label)}</span>
        <input
          aria-label={T.mediaRoleModel(label)}
          list={list}
          value={model}
          disabled={provider === undefined}
          onInput={(e) => setModel((e.target as HTMLInputElement).value)}
          onChange={(e) => commit(provider, (e.target as HTMLInputElement).value)}
        />
        <datalist id={list}>
          {models.map((m) => (
            <option key={m} value={m} />
          ))}
        </datalist>
      </label>
    </div>
  );
}

export function MediaModelsSection() {
  const app = useApp();
  const roles = readRoles(app.settings.value.roles);
  const save = (role: Role, value: RoleModel | null) => {
    const next: Record<string, Json> = {};
    for (const { role: r } of ROLES) {
      const v = r === role ? value : roles[r];
      if (v) next[r] = { providerId: v.providerId, model: v.model };
    }
    void app.saveSettings({ roles: next });
  };
  return (
    <section class="media-models">
      <h3>{T.mediaModels}</h3>
      <p class="muted small">{T.mediaModelsHint}</p>
      <form class="form" onSubmit={(e) => e.preventDefault()}>
        {ROLES.map(({ role, label }) => (
          <RoleRow key={role} role={role} label={label()} current={roles[role]} save={(v) => save(role, v)} />
        ))}
      </form>
    </section>
  );
}
