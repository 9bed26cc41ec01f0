// The one place that knows how the desktop shell carries webview commands and events.
// Everything above it sees `Transport`; a different shell bridge only changes this file.

export interface Transport {
  /** Runs a webview command; resolves with its JSON value or rejects with the failure text. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a shell event; returns the unsubscribe function. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
  /** Runs a command whose input is a raw body (file uploads); absent where the shell has none. */
  upload?(command: string, bytes: Uint8Array, headers: Record<string, string>): Promise<unknown>;
  /** Sends a JSON-RPC response frame to the server; absent where the shell carries none. */
  respond?(frame: unknown): Promise<unknown>;
}

interface ShellBridge {
  respond?(frame: unknown): Promise<unknown>;
  upload?(command: string, bytes: Uint8Array, headers: Record<string, string>): Promise<unknown>;
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): (() => void) | Promise<() => void>;
}

interface WebkitWindow {
  webkit?: { messageHandlers?: Record<string, { postMessage(message: unknown): void }> };
  __TOVIRA__?: ShellBridge;
  __toviraReply?: (id: number, ok: boolean, value: unknown) => void;
  __toviraEvent?: (event: string, payload: unknown) => void;
}

/** Failure of a webview command, holding the shell's failure text unchanged. */
export class CommandError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "CommandError";
  }
}

function asText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

/**
 * The shell's transport. When the shell injected a ready bridge object (`window.__TOVIRA__`)
 * it is used as is; otherwise the page talks to the WebKit message handler "tovira" itself:
 * it posts {id, command, args} and the shell answers by calling `window.__toviraReply(id, ok,
 * value)` and delivers events with `window.__toviraEvent(name, payload)`.
 */
export function shellTransport(win: Window = window): Transport {
  const w = win as unknown as WebkitWindow;
  if (w.__TOVIRA__) {
    const bridge = w.__TOVIRA__;
    return {
      invoke: (command, args) =>
        bridge.invoke(command, args).catch((e: unknown) => Promise.reject(new CommandError(asText(e)))),
      ...(bridge.upload
        ? {
            upload: (command: string, bytes: Uint8Array, headers: Record<string, string>) =>
              bridge.upload!(command, bytes, headers).catch((e: unknown) => Promise.reject(new CommandError(asText(e)))),
          }
        : {}),
      ...(bridge.respond
        ? { respond: (frame: unknown) => bridge.respond!(frame).catch((e: unknown) => Promise.reject(new CommandError(asText(e)))) }
        : {}),
      listen(event, handler) {
        let off: (() => void) | undefined;
        let cancelled = false;
        const r = bridge.listen(event, handler);
        if (typeof r === "function") off = r;
        else void r.then((f) => (cancelled ? f() : (off = f)));
        return () => {
          cancelled = true;
          off?.();
        };
      },
    };
  }
  const handler = w.webkit?.messageHandlers?.["tovira"];
  const waiting = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void }>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let next = 1;
  w.__toviraReply = (id, ok, value) => {
    const p = waiting.get(id);
    if (!p) return;
    waiting.delete(id);
    if (ok) p.resolve(value);
    else p.reject(new CommandError(asText(value)));
  };
  w.__toviraEvent = (event, payload) => {
    for (const l of listeners.get(event) ?? []) {
      try {
        l(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };
  return {
    invoke(command, args) {
      if (!handler) return Promise.reject(new CommandError("desktop shell unavailable"));
      const id = next++;
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        handler.postMessage({ id, command, args });
      });
    },
    listen(event, l) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(l);
      return () => set!.delete(l);
    },
  };
}
