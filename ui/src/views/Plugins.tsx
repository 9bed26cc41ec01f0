// The installed desktop plugins: install one from a folder picked in the native dialog,
// switch it on and off, fill its settings (secrets are shown only as set or not set and
// are never sent back to the page), and uninstall it. The list is the server's, read anew
// after every change.
import { useEffect, useState } from "preact/hooks";
import type { PluginField, PluginView } from "../bridge/protocol";
import { T } from "../texts";
import { useApp } from "./context";
import { failureText } from "../state/errors";
import { usePluginFields, useRefreshingSteps } from "./steps";

function errorText(e: unknown) {
  return failureText(e);
}

function Settings({ plugin, onSaved }: { plugin: PluginView; onSaved: () => void }) {
  const { fields, edits, setEdits, error, busy, save } = usePluginFields({ uuid: plugin.uuid }, T.pluginSaved, onSaved);
  if (fields === null) return error ? <p class="error" role="alert">{error}</p> : null;
  if (fields.length === 0) return null;
  return (
    <form class="plugin-settings" aria-label={`${T.pluginSettings} ${plugin.name}`} onSubmit={(e) => { e.preventDefault(); void save(); }}>
      {fields.map((f) => (
        <label key={f.key} class="field">
          <span>{f.key}{f.required && <span class="muted small"> · {T.pluginRequired}</span>}</span>
          {f.description && <span class="muted small">{f.description}</span>}
          <input
            type={f.secret ? "password" : "text"}
            autocomplete="off"
            aria-label={f.key}
            value={edits[f.key] ?? (f.secret ? "" : f.value ?? "")}
            placeholder={f.secret ? (f.isSet ? T.pluginSecretSet : T.pluginSecretUnset) : ""}
            onInput={(e) => setEdits({ ...edits, [f.key]: (e.target as HTMLInputElement).value })}
          />
        </label>
      ))}
      {error && <p class="error" role="alert">{error}</p>}
      <div class="row">
        <button type="submit" disabled={busy || Object.keys(edits).length === 0}>{T.pluginSave}</button>
      </div>
    </form>
  );
}

export function PluginsView() {
  const app = useApp();
  const [plugins, setPlugins] = useState<PluginView[] | null>(null);
  const [error, setError] = useState("");

  const refresh = async () => {
    try {
      // The built-in plugins have their own places; this view is the installed bundles', and
      // shows a damaged entry that no longer says where it belongs.
      const listed = (await app.requests.plugins()).filter((p) => p.source === "local" || p.damaged?.includes("source"));
      setPlugins(listed as unknown as PluginView[]);
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
  };
  const { busy, run } = useRefreshingSteps(refresh, setError);
  useEffect(() => void refresh(), []);

  const install = () =>
    run(async () => {
      const path = await app.client.command("desktop_pick_directory", {});
      if (!path) return;
      const installed = await app.requests.pluginInstall({ path });
      app.toast(T.pluginInstalled(installed.name));
    });

  return (
    <main class="settings plugins" aria-label={T.plugins} aria-busy={busy}>
      <h1>{T.plugins}</h1>
      <div class="row">
        <button disabled={busy} onClick={() => void install()}>{T.pluginsInstall}</button>
      </div>
      {error && <p class="error" role="alert">{error}</p>}
      {plugins === null && !error && <p class="muted">{T.loading}</p>}
      {plugins !== null && plugins.length === 0 && <p class="muted">{T.pluginsEmpty}</p>}
      <ul class="plugin-list">
        {(plugins ?? []).map((p) => {
          // An entry whose name cannot be read is still named, by the uuid it is addressed by.
          const name = p.name || p.uuid;
          return (
            <li key={p.uuid} class="plugin" aria-label={name}>
              <div class="row">
                <div class="grow">
                  <strong>{name}</strong>{p.version && <span class="muted small"> {p.version}</span>}
                  {p.description && <p class="small">{p.description}</p>}
                  {p.damaged && <p class="warning small plugin-damaged">{T.pluginDamaged(p.damaged.join(", "))}</p>}
                  <p class="muted small">{T.pluginCounts(p.skills, p.mcp)}</p>
                  {p.permissions.length > 0 && <p class="muted small">{T.pluginPermissions}: {p.permissions.join(", ")}</p>}
                  {p.missingConfig.length > 0 && <p class="warning small">{T.pluginMissing(p.missingConfig.join(T.listSeparator))}</p>}
                </div>
                <label class="row">
                  <input type="checkbox" checked={p.enabled} disabled={busy} aria-label={`${T.pluginEnabled} ${name}`}
                    onChange={(e) => {
                      const enabled = (e.target as HTMLInputElement).checked;
                      void run(() => app.requests.pluginToggle({ uuid: p.uuid, enabled }));
                    }} />
                  {T.pluginEnabled}
                </label>
                <button disabled={busy} aria-label={`${T.pluginRemove} ${name}`}
                  onClick={() => void app.ask(T.pluginRemoveConfirm(name), T.pluginRemove).then((ok) => ok && void run(() => app.requests.pluginDelete({ uuid: p.uuid })))}>
                  {T.pluginRemove}
                </button>
              </div>
              <Settings plugin={{ ...p, name }} onSaved={() => void refresh()} />
            </li>
          );
        })}
      </ul>
    </main>
  );
}
