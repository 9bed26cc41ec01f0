// Browser control in the settings: the switch and the back end (the built-in windows or the
// user's own browser through the companion extension); for the extension, the bridge's
// status, the pairing code to confirm or reject (the same code the extension shows), a new
// pairing, and where the extension is to be loaded from.
import { useEffect, useRef, useState } from "preact/hooks";
import { T } from "../texts";
import { useApp } from "./context";
import { failureText } from "../state/errors";

export const BRIDGE_EVENT = "tovira://browser-bridge";

export interface BridgeStatus {
  listening?: unknown;
  port?: unknown;
  error?: unknown;
  browser?: unknown;
  extensionVersion?: unknown;
  pairingCode?: unknown;
  browsers?: unknown;
  extensionDir?: unknown;
}

interface InstalledBrowser { id: string; name: string }

function text(v: unknown) {
  return typeof v === "string" ? v : "";
}

function errorText(e: unknown) {
  return failureText(e);
}

/** One line for the bridge's state. */
export function bridgeLine(s: BridgeStatus | null): string {
  if (!s) return "";
  if (text(s.error)) return text(s.error);
  if (text(s.browser)) return T.bridgeConnected(text(s.browser), text(s.extensionVersion));
  if (s.listening === true) return T.bridgeWaiting(String(s.port ?? ""));
  return T.bridgeOff;
}

export function BrowserBridgeSection() {
  const app = useApp();
  const s = app.settings.value;
  const [status, setStatus] = useState<BridgeStatus | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  // Counts the status events received. The bridge sends one after every change, so an event
  // that arrives while a command is under way is at least as new as the command's answer:
  // that answer must not put an older status (a pairing code already decided) back.
  const events = useRef(0);
  const on = s.browser === true;
  const extension = s.browserBackend === "extension";

  useEffect(() => {
    app.client.command("desktop_browser_bridge", { action: "status" }).then(
      (v) => {
        if (events.current === 0) setStatus(v as BridgeStatus);
      },
      (e: unknown) => setError(errorText(e)),
    );
    return app.client.listen<BridgeStatus>(BRIDGE_EVENT, (v) => {
      events.current += 1;
      setStatus(v);
    });
  }, []);

  const run = async (work: () => Promise<unknown>) => {
    setBusy(true);
    const seen = events.current;
    try {
      const v = await work();
      if (v && typeof v === "object" && events.current === seen) setStatus(v as BridgeStatus);
      setError("");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  type BridgeAction = "status" | "repair" | "reveal" | "confirm" | "reject";
  const bridge = (action: BridgeAction, extra: { code?: string } = {}) =>
    run(() => app.client.command("desktop_browser_bridge", { action, ...extra }));

  const code = text(status?.pairingCode);
  const browsers = Array.isArray(status?.browsers) ? (status!.browsers as InstalledBrowser[]) : [];
  const dir = text(status?.extensionDir);
  return (
    <section class="browser-bridge" aria-labelledby="browser-bridge-h">
      <h3 id="browser-bridge-h">{T.bridgeTitle}</h3>
      <p class="small muted">{T.bridgeHint}</p>
      <label class="check">
        <input type="checkbox" class="bridge-on" checked={on} onChange={(e) => void run(() => app.saveSettings({ browser: (e.target as HTMLInputElement).checked }))} />
        <span>{T.bridgeEnable}</span>
      </label>
      <label class="field">
        <span>{T.bridgeBackend}</span>
        <select class="bridge-backend" value={extension ? "extension" : "builtin"} disabled={!on} onChange={(e) => void run(() => app.saveSettings({ browserBackend: (e.target as HTMLSelectElement).value as "builtin" | "extension" }))}>
          <option value="builtin">{T.bridgeBuiltin}</option>
          <option value="extension">{T.bridgeExtension}</option>
        </select>
      </label>
      {on && extension && (
        <div class="bridge-extension">
          <p class="bridge-status" role="status" aria-live="polite">{bridgeLine(status)}</p>
          {code && (
            <div class="bridge-pairing" role="group" aria-label={T.bridgePairing}>
              <p>{T.bridgePairingAsk}</p>
              <p class="bridge-code" aria-label={T.bridgeCode}>{code}</p>
              <button type="button" class="bridge-confirm" disabled={busy} onClick={() => void bridge("confirm", { code })}>{T.bridgeConfirm}</button>
              <button type="button" class="bridge-reject" disabled={busy} onClick={() => void bridge("reject", { code })}>{T.bridgeReject}</button>
            </div>
          )}
          <div class="row">
            <button type="button" class="bridge-unpair" disabled={busy} onClick={() => void bridge("repair")}>{T.bridgeUnpair}</button>
            {dir && <button type="button" class="bridge-reveal" disabled={busy} onClick={() => void bridge("reveal")}>{T.bridgeReveal}</button>}
          </div>
          <p class="small muted">{dir ? T.bridgeInstall(dir) : T.bridgeNoDir}</p>
          {browsers.length > 0 && (
            <div class="row">
              {browsers.map((b) => (
                <button type="button" key={b.id} disabled={busy} onClick={() => void run(() => app.client.command("desktop_open_browser_extensions", { browserId: b.id }))}>
                  {T.bridgeOpenExtensions(b.name)}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
      {error && <p class="error" role="alert">{error}</p>}
    </section>
  );
}
