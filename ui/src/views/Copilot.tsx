// Connecting a GitHub Copilot subscription as a model service. The desktop runs a device-code
// sign-in in phases the page drives: begin (answers the code to show, or the provider when the
// CLI is already signed in), browser (opens GitHub's device page), finish (waits for the user;
// may store the credential in clear only when the user allows it), cancel. Refresh reconnects
// an existing Copilot service and renews its models.
import { useEffect, useRef, useState } from "preact/hooks";
import type { CopilotParams, CopilotResult, ProviderView } from "../bridge/protocol";
import { T, serverText } from "../texts";
import { useApp } from "./context";
import { failureText } from "../state/errors";

export const COPILOT_TYPE = "github-copilot";

type Phase =
  | { kind: "idle"; error?: string }
  | { kind: "starting" }
  | { kind: "code"; code: string; error?: string }
  | { kind: "finishing"; code: string };

function text(e: unknown) {
  return failureText(e);
}

function newAttempt(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

function savedProvider(r: CopilotResult): ProviderView | null {
  return r && typeof r === "object" && "provider" in r && r.provider && typeof r.provider.id === "number" ? r.provider : null;
}

/** The device-code sign-in's phases, driven one step at a time; one attempt at most at a time. */
function useCopilotSignIn(onSaved: (p: ProviderView | null) => void) {
  const app = useApp();
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const [plaintext, setPlaintext] = useState(false);
  const attempt = useRef<string | null>(null);
  const call = (params: CopilotParams) => app.requests.providerCopilotConnect(params);

  // Leaving the view abandons a sign-in still in progress so the desktop's slot frees at once.
  useEffect(
    () => () => {
      const a = attempt.current;
      if (a) void call({ phase: "cancel", attempt: a }).catch(() => undefined);
    },
    [],
  );

  const done = async (p: ProviderView | null) => {
    attempt.current = null;
    setPhase({ kind: "idle" });
    app.toast(T.copilotConnected);
    await app.refreshProviders();
    onSaved(p);
  };

  const begin = async () => {
    const a = newAttempt();
    attempt.current = a;
    setPhase({ kind: "starting" });
    try {
      const r = await call({ phase: "begin", attempt: a });
      if (attempt.current !== a) return;
      if (r && typeof r === "object" && "deviceCode" in r && typeof r.deviceCode === "string") setPhase({ kind: "code", code: r.deviceCode });
      else await done(savedProvider(r));
    } catch (e) {
      if (attempt.current !== a) return;
      attempt.current = null;
      setPhase({ kind: "idle", error: text(e) });
    }
  };

  const browser = async (code: string) => {
    const a = attempt.current;
    if (!a) return;
    try {
      await call({ phase: "browser", attempt: a });
    } catch (e) {
      setPhase({ kind: "code", code, error: text(e) });
    }
  };

  const finish = async (code: string) => {
    const a = attempt.current;
    if (!a) return;
    setPhase({ kind: "finishing", code });
    try {
      const r = await call({ phase: "finish", attempt: a, allowPlaintext: plaintext });
      if (attempt.current !== a) return;
      await done(savedProvider(r));
    } catch (e) {
      if (attempt.current !== a) return;
      const msg = text(e);
      // A sign-in that is not ready yet can be finished again; anything else ends the attempt.
      if (msg === serverText(T.copilotNotReady)) setPhase({ kind: "code", code, error: msg });
      else {
        attempt.current = null;
        setPhase({ kind: "idle", error: msg });
      }
    }
  };

  const cancel = async () => {
    const a = attempt.current;
    attempt.current = null;
    setPhase({ kind: "idle" });
    if (a) await app.guard(() => call({ phase: "cancel", attempt: a }));
  };

  return { phase, plaintext, setPlaintext, begin, browser, finish, cancel };
}

/** The code the user types on GitHub's device page, and the way there. */
function DeviceCode({ code, finishing, plaintext, setPlaintext, browser }: {
  code: string;
  finishing: boolean;
  plaintext: boolean;
  setPlaintext: (on: boolean) => void;
  browser: (code: string) => Promise<void>;
}) {
  const copy = () => void navigator.clipboard?.writeText(code).catch(() => undefined);
  return (
    <div class="device-code">
      <span class="muted small" id="copilot-code-label">
        {T.copilotCodeLabel}
      </span>
      <output class="code-box" aria-labelledby="copilot-code-label">
        {code}
      </output>
      <p class="muted small">{T.copilotCodeHint}</p>
      <div class="form-actions">
        <button type="button" onClick={copy}>
          {T.copilotCopyCode}
        </button>
        <button type="button" disabled={finishing} onClick={() => void browser(code)}>
          {T.copilotOpenBrowser}
        </button>
      </div>
      <label class="check">
        <input type="checkbox" checked={plaintext} disabled={finishing} onChange={(e) => setPlaintext((e.target as HTMLInputElement).checked)} />
        <span>{T.copilotPlaintext}</span>
      </label>
    </div>
  );
}

export function CopilotConnect({ onSaved }: { onSaved: (p: ProviderView | null) => void }) {
  const { phase, plaintext, setPlaintext, begin, browser, finish, cancel } = useCopilotSignIn(onSaved);
  return (
    <section class="form copilot" aria-label={T.copilot}>
      <h2>{T.copilotConnect}</h2>
      <p class="muted">{T.copilotHint}</p>
      {phase.kind === "starting" && (
        <p class="muted" role="status" aria-live="polite">
          <span class="dot running" aria-hidden="true" /> {T.copilotStarting}
        </p>
      )}
      {(phase.kind === "code" || phase.kind === "finishing") && (
        <DeviceCode code={phase.code} finishing={phase.kind === "finishing"} plaintext={plaintext} setPlaintext={setPlaintext} browser={browser} />
      )}
      {phase.kind === "finishing" && (
        <p class="muted" role="status" aria-live="polite">
          <span class="dot running" aria-hidden="true" /> {T.copilotFinishing}
        </p>
      )}
      {(phase.kind === "idle" || phase.kind === "code") && phase.error && (
        <p class="card-error" role="alert">
          {phase.error}
        </p>
      )}
      <div class="form-actions">
        {phase.kind === "idle" && (
          <button type="button" class="primary" onClick={() => void begin()}>
            {T.copilotConnect}
          </button>
        )}
        {phase.kind === "code" && (
          <button type="button" class="primary" onClick={() => void finish(phase.code)}>
            {T.copilotFinish}
          </button>
        )}
        {phase.kind !== "idle" && (
          <button type="button" onClick={() => void cancel()}>
            {T.cancel}
          </button>
        )}
      </div>
    </section>
  );
}

/** Reconnects an existing Copilot service and renews its model list. */
export function CopilotAccount({ provider }: { provider: ProviderView }) {
  const app = useApp();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const refresh = async () => {
    setBusy(true);
    setError("");
    try {
      await app.requests.providerCopilotConnect({ phase: "refresh", providerId: provider.id });
      app.toast(T.copilotRefreshed);
      await app.refreshProviders();
    } catch (e) {
      setError(text(e));
    }
    setBusy(false);
  };
  return (
    <section class="chatgpt-account" aria-label={T.copilot}>
      <h3>{T.copilot}</h3>
      {busy && (
        <p class="muted" role="status" aria-live="polite">
          <span class="dot running" aria-hidden="true" /> {T.loading}
        </p>
      )}
      {error && (
        <p class="card-error" role="alert">
          {error}
        </p>
      )}
      <div class="form-actions">
        <button type="button" disabled={busy} onClick={() => void refresh()}>
          {T.copilotRefresh}
        </button>
      </div>
    </section>
  );
}
