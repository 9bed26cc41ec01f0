// The built-in Computer Use plugin in the settings: its switch, what state computer use is
// in (off, ready, paused, stopped, needs setup), and pause, resume and stop while it is on.
import { useEffect, useState } from "preact/hooks";
import type { PluginEntry } from "../bridge/protocol";
import { T } from "../texts";
import { useApp } from "./context";
import { failureText } from "../state/errors";

export const COMPUTER_PLUGIN_ID = "tovira.computer-use";
export const COMPUTER_STATUS_EVENT = "tovira://computer-status";

export type ComputerState = "off" | "ready" | "paused" | "stopped" | "needsSetup" | "unavailable";

interface ComputerStatus { mode?: unknown; active?: unknown }

/** What the section says, from the plugin entry and the host's computer-use status. */
export function computerState(plugin: PluginEntry | null, status: ComputerStatus | null): ComputerState {
  if (!plugin) return "unavailable";
  if (plugin.missingConfig.length > 0) return "needsSetup";
  if (!plugin.enabled) return "off";
  const mode = status?.mode;
  if (mode === "paused") return "paused";
  if (mode === "stopped") return "stopped";
  if (mode === "ready") return "ready";
  return "unavailable";
}

function errorText(e: unknown) {
  return failureText(e);
}

export function ComputerUseSection() {
  const app = useApp();
  const [plugin, setPlugin] = useState<PluginEntry | null>(null);
  const [status, setStatus] = useState<ComputerStatus | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const load = async () => {
    try {
      setPlugin((await app.requests.plugins()).find((p) => p.pluginId === COMPUTER_PLUGIN_ID) ?? null);
      setStatus((await app.client.command("desktop_computer_control", { action: "status" })) as ComputerStatus);
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
  };
  useEffect(() => {
    void load();
    return app.client.listen<ComputerStatus>(COMPUTER_STATUS_EVENT, (s) => setStatus(s));
  }, []);

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
      setError("");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const toggle = (enabled: boolean) => run(async () => {
    if (!plugin) return;
    await app.requests.pluginToggle({ uuid: plugin.uuid, enabled });
    await load();
  });
  const control = (action: "pause" | "resume" | "stop") => run(async () => {
    setStatus((await app.client.command("desktop_computer_control", { action })) as ComputerStatus);
  });

  const state = computerState(plugin, status);
  const label = {
    off: T.computerOff, ready: T.computerReady, paused: T.computerPaused, stopped: T.computerStopped,
    needsSetup: T.computerNeedsSetup, unavailable: T.computerUnavailable,
  }[state];
  return (
    <section class="computer-use" aria-labelledby="computer-use-h">
      <h3 id="computer-use-h">{T.computer}</h3>
      <p class="small muted">{T.computerHint}</p>
      <div class="row">
        <label class="check">
          <input
            type="checkbox"
            checked={plugin?.enabled === true}
            disabled={!plugin || busy}
            onChange={(e) => void toggle((e.target as HTMLInputElement).checked)}
          />
          <span>{T.computerEnable}</span>
        </label>
        <span class={`computer-state computer-${state}`} role="status" aria-live="polite">{label}</span>
      </div>
      {plugin?.enabled && (state === "ready" || state === "paused" || state === "stopped") && (
        <div class="row">
          {state === "ready" && <button type="button" class="computer-pause" disabled={busy} onClick={() => void control("pause")}>{T.overlayPause}</button>}
          {state !== "ready" && <button type="button" class="computer-resume" disabled={busy} onClick={() => void control("resume")}>{T.overlayResume}</button>}
          {state !== "stopped" && <button type="button" class="computer-stop" disabled={busy} onClick={() => void control("stop")}>{T.overlayStop}</button>}
        </div>
      )}
      {error && <p class="error" role="alert">{error}</p>}
    </section>
  );
}
