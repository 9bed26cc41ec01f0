// OAuth sign-in and sign-out for one saved HTTP MCP server: the desktop opens the server's
// authorization page in the system browser and the page follows the sign-in with
// "mcp/oauth/status" until it leaves "authorizing" (at most five minutes). The page never
// sees the authorization address nor any token.
import { useEffect, useRef, useState } from "preact/hooks";
import type { McpOAuthStatus } from "../bridge/protocol";
import { T } from "../texts";
import { useApp } from "./context";
import { failureText } from "../state/errors";

export type { McpOAuthStatus };
type McpOAuthState = McpOAuthStatus["state"];

/** How often the waiting page asks again, and for how long at most. */
export const MCP_OAUTH_POLL_MS = 1000;
export const MCP_OAUTH_LIMIT_MS = 300_000;

function text(e: unknown) {
  return failureText(e);
}

function label(state: McpOAuthState) {
  switch (state) {
    case "connected":
      return T.mcpOAuthConnected;
    case "expired":
      return T.mcpOAuthExpired;
    case "authorizing":
      return T.mcpOAuthWaiting;
    default:
      return T.mcpOAuthNeedsLogin;
  }
}

/** The sign-in block of a saved HTTP server row with OAuth on; `url` as saved. */
export function McpOAuth({ url }: { url: string }) {
  const app = useApp();
  const [status, setStatus] = useState<McpOAuthStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const stop = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  const read = async () => {
    const s = await app.requests.mcpOauthStatus({ url });
    if (alive.current) setStatus(s);
    return s;
  };
  const follow = (until: number) => {
    stop();
    timer.current = setTimeout(async () => {
      try {
        const s = await read();
        if (s.state === "authorizing" && Date.now() < until) follow(until);
      } catch (e) {
        if (alive.current) setError(text(e));
      }
    }, MCP_OAUTH_POLL_MS);
  };

  useEffect(() => {
    alive.current = true;
    read()
      .then((s) => s.state === "authorizing" && follow(Date.now() + MCP_OAUTH_LIMIT_MS))
      .catch((e) => alive.current && setError(text(e)));
    return () => {
      alive.current = false;
      stop();
    };
  }, [url]);

  const signIn = async () => {
    setError(null);
    setBusy(true);
    try {
      await app.requests.mcpOauthLogin({ url });
      setStatus((s) => ({ state: "authorizing", error: null, expiresAt: s ? s.expiresAt : null }));
      follow(Date.now() + MCP_OAUTH_LIMIT_MS);
    } catch (e) {
      setError(text(e));
    } finally {
      setBusy(false);
    }
  };
  const signOut = async () => {
    setError(null);
    setBusy(true);
    stop();
    try {
      await app.requests.mcpOauthLogout({ url });
      app.toast(T.mcpOAuthSignedOut);
      await read();
    } catch (e) {
      setError(text(e));
    } finally {
      setBusy(false);
    }
  };

  const state = status ? status.state : null;
  const waiting = state === "authorizing";
  const shown = error ?? status?.error ?? null;
  return (
    <section class="mcp-oauth" aria-label={T.mcpOAuth}>
      <p class="muted" role="status" aria-live="polite">
        {waiting && <span class="dot running" aria-hidden="true" />} {state ? label(state) : ""}
      </p>
      {shown && (
        <p class="card-error" role="alert">
          {shown}
        </p>
      )}
      <div class="form-actions">
        {state !== "connected" && (
          <button type="button" class="primary" disabled={busy || waiting || state === null} onClick={() => void signIn()}>
            {state === "expired" ? T.mcpOAuthSignInAgain : T.mcpOAuthSignIn}
          </button>
        )}
        {(state === "connected" || state === "expired") && (
          <button type="button" class="danger" disabled={busy} onClick={() => void signOut()}>
            {T.mcpOAuthSignOut}
          </button>
        )}
      </div>
    </section>
  );
}
