// Signing in with a ChatGPT account: the desktop opens the system browser and waits for the
// sign-in to come back (up to five minutes), then saves a "chatgpt-plan" model service that
// holds the account. Signing out revokes the account's token at the service and clears it.
import { useState } from "preact/hooks";
import type { ProviderView } from "../bridge/protocol";
import { T } from "../texts";
import { useApp } from "./context";
import { failureText } from "../state/errors";

export const CHATGPT_TYPE = "chatgpt-plan";
/** The model ids the sign-in accepts: 1 to 160 of ASCII letters, digits, "-", ".", ":" and "_". */
export const CHATGPT_MODEL = /^[A-Za-z0-9.:_-]{1,160}$/;

type Phase = { kind: "idle" } | { kind: "waiting" } | { kind: "failed"; error: string };

function text(e: unknown) {
  return failureText(e);
}

function useSignIn(onDone: (p: ProviderView | null) => void) {
  const app = useApp();
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const run = async (params: { providerId?: number; model?: string }) => {
    setPhase({ kind: "waiting" });
    try {
      const r = await app.requests.providerChatgptConnect(params);
      setPhase({ kind: "idle" });
      app.toast(T.chatgptSignedIn);
      await app.refreshProviders();
      onDone(r && typeof r === "object" && typeof r.id === "number" ? r : null);
    } catch (e) {
      setPhase({ kind: "failed", error: text(e) });
    }
  };
  return { phase, run };
}

function PhaseLine({ phase }: { phase: Phase }) {
  if (phase.kind === "waiting")
    return (
      <p class="muted" role="status" aria-live="polite">
        <span class="dot running" aria-hidden="true" /> {T.chatgptWaiting}
      </p>
    );
  if (phase.kind === "failed")
    return (
      <p class="card-error" role="alert">
        {phase.error}
      </p>
    );
  return <p class="sr-only" role="status" aria-live="polite" />;
}

/** A new model service from a ChatGPT sign-in. */
export function ChatGptConnect({ onSaved }: { onSaved: (p: ProviderView | null) => void }) {
  const [model, setModel] = useState("");
  const [invalid, setInvalid] = useState(false);
  const { phase, run } = useSignIn(onSaved);
  const waiting = phase.kind === "waiting";
  return (
    <form
      class="form chatgpt"
      aria-label={T.chatgpt}
      onSubmit={(e) => {
        e.preventDefault();
        const m = model.trim();
        if (!CHATGPT_MODEL.test(m)) return setInvalid(true);
        setInvalid(false);
        void run({ model: m });
      }}
    >
      <h2>{T.chatgpt}</h2>
      <p class="muted">{T.chatgptHint}</p>
      <label class="field">
        <span>{T.chatgptModel}</span>
        <input value={model} aria-invalid={invalid ? "true" : undefined} disabled={waiting} onInput={(e) => setModel((e.target as HTMLInputElement).value)} />
      </label>
      {invalid && (
        <p class="card-error" role="alert">
          {T.chatgptBadModel}
        </p>
      )}
      <PhaseLine phase={phase} />
      <div class="form-actions">
        <button type="submit" class="primary" disabled={waiting}>
          {T.chatgptSignIn}
        </button>
      </div>
    </form>
  );
}

/** Sign in again or sign out of the account held by an existing ChatGPT model service. */
export function ChatGptAccount({ provider }: { provider: ProviderView }) {
  const app = useApp();
  const { phase, run } = useSignIn(() => undefined);
  const [out, setOut] = useState<Phase>({ kind: "idle" });
  const busy = phase.kind === "waiting" || out.kind === "waiting";
  const signOut = async () => {
    setOut({ kind: "waiting" });
    try {
      const r = await app.requests.providerChatgptDisconnect({ providerId: provider.id });
      setOut({ kind: "idle" });
      app.toast(r && r.revoked === false ? T.chatgptNotRevoked : T.chatgptSignedOut);
      await app.refreshProviders();
    } catch (e) {
      setOut({ kind: "failed", error: text(e) });
    }
  };
  return (
    <section class="chatgpt-account" aria-label={T.chatgpt}>
      <h3>{T.chatgpt}</h3>
      <PhaseLine phase={phase.kind !== "idle" ? phase : out.kind === "failed" ? out : { kind: "idle" }} />
      <div class="form-actions">
        <button type="button" disabled={busy} onClick={() => void run({ providerId: provider.id })}>
          {T.chatgptSignInAgain}
        </button>
        <button type="button" class="danger" disabled={busy} onClick={() => void signOut()}>
          {T.chatgptSignOut}
        </button>
      </div>
    </section>
  );
}
