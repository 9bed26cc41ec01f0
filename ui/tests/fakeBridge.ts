// A stand-in for the desktop shell: records every command and answers desktop_rpc methods
// from a table; `emit` delivers agent events like the shell does.
import type { Transport } from "../src/bridge/transport";
import { AGENT_EVENT } from "../src/bridge/client";

export interface Call { command: string; args: Record<string, unknown> }
type Handler = (params: any) => unknown;

export class FakeBridge implements Transport {
  calls: Call[] = [];
  methods: Record<string, Handler> = {
    "initialize": () => ({ version: "0.1.0", dataHome: "/tmp/x", tools: [] }),
    "session/list": () => ({ sessions: [] }),
    "session/listArchived": () => ({ sessions: [] }),
    "provider/list": () => ({ providers: [] }),
    "approval/pending": () => ({ approvals: [] }),
    "question/pending": () => ({ questions: [] }),
    "session/history": () => ({ items: null }),
    "session/work": (p) => ({ sessionId: p.sessionId, pending: [], queuedRequestIds: [], goal: null }),
    "mcp/read": () => ({ servers: [] }),
    "plugin/list": () => ({ plugins: [] }),
  };
  commands: Record<string, Handler> = {
    desktop_preferences: () => ({ profile: "on-write", sandboxCommands: true, language: "zh-CN" }),
    desktop_preview_layout: () => null,
    desktop_start_notices: () => [],
    desktop_computer_control: () => ({ mode: "stopped", active: null, watching: 0 }),
    desktop_browser_bridge: () => ({ listening: false, port: 17891, error: null, browser: "", extensionVersion: "", pairingCode: "", extensionManualSetup: true, browsers: [], extensionDir: "" }),
  };
  private listeners = new Map<string, Set<(p: unknown) => void>>();
  /** Response frames the page sent; set `respond` to undefined for a shell that carries none. */
  frames: unknown[] = [];
  respond?: (frame: unknown) => Promise<unknown> = async (frame) => {
    this.frames.push(JSON.parse(JSON.stringify(frame)));
    return null;
  };

  /** Raw-body commands the page sent; `uploads` answers them by command name. */
  uploaded: { command: string; bytes: Uint8Array; headers: Record<string, string> }[] = [];
  uploads: Record<string, (bytes: Uint8Array, headers: Record<string, string>) => unknown> = {};
  async upload(command: string, bytes: Uint8Array, headers: Record<string, string>): Promise<unknown> {
    this.uploaded.push({ command, bytes, headers });
    const h = this.uploads[command];
    if (!h) throw new Error(`unexpected upload ${command}`);
    return h(bytes, headers);
  }

  async invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
    if (command === "desktop_rpc") {
      const h = this.methods[args["method"] as string];
      if (!h) throw new Error(`unexpected method ${String(args["method"])}`);
      return h(args["params"]);
    }
    const h = this.commands[command];
    if (!h) throw new Error(`unexpected command ${command}`);
    return h(args);
  }

  listen(event: string, handler: (payload: unknown) => void) {
    let s = this.listeners.get(event);
    if (!s) this.listeners.set(event, (s = new Set()));
    s.add(handler);
    return () => s!.delete(handler);
  }

  emit(frame: unknown) {
    for (const l of this.listeners.get(AGENT_EVENT) ?? []) l(frame);
  }

  /** Delivers a shell event other than the agent stream. */
  event(name: string, payload: unknown) {
    for (const l of this.listeners.get(name) ?? []) l(payload);
  }

  notify(method: string, params: unknown) {
    this.emit({ jsonrpc: "2.0", method, params });
  }

  rpcCalls(method?: string) {
    return this.calls
      .filter((c) => c.command === "desktop_rpc" && (!method || c.args["method"] === method))
      .map((c) => ({ method: c.args["method"] as string, params: c.args["params"] as any }));
  }
}

/** A scheduler the test drives: each `frame()` applies what the page buffered. */
export function manualFrames() {
  const queue: (() => void)[] = [];
  return {
    scheduler: (f: () => void) => void queue.push(f),
    frame() {
      const q = queue.splice(0);
      q.forEach((f) => f());
      return q.length;
    },
  };
}
