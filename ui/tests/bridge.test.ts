import { AgentClient } from "../src/bridge/client";
import { CommandError, shellTransport } from "../src/bridge/transport";

function fakeWindow() {
  const posted: any[] = [];
  const win: any = { webkit: { messageHandlers: { tovira: { postMessage: (m: unknown) => posted.push(m) } } } };
  return { win, posted };
}

describe("shell transport", () => {
  it("posts commands to the WebKit handler and settles them by id", async () => {
    const { win, posted } = fakeWindow();
    const t = shellTransport(win);
    const a = t.invoke("desktop_rpc", { method: "session/list", params: {} });
    const b = t.invoke("desktop_rpc", { method: "shutdown", params: {} });
    expect(posted).toEqual([
      { id: 1, command: "desktop_rpc", args: { method: "session/list", params: {} } },
      { id: 2, command: "desktop_rpc", args: { method: "shutdown", params: {} } },
    ]);
    win.__toviraReply(2, false, "该操作尚未迁移到桌面应用");
    win.__toviraReply(1, true, { sessions: [] });
    win.__toviraReply(1, true, "late duplicate is ignored");
    await expect(a).resolves.toEqual({ sessions: [] });
    await expect(b).rejects.toBeInstanceOf(CommandError);
    await expect(b).rejects.toThrow("该操作尚未迁移到桌面应用");
  });

  it("delivers events to listeners until they unsubscribe", () => {
    const { win } = fakeWindow();
    const t = shellTransport(win);
    const got: unknown[] = [];
    const off = t.listen("tovira://agent-event", (p) => got.push(p));
    win.__toviraEvent("tovira://agent-event", { method: "turn/started" });
    win.__toviraEvent("tovira://other", { method: "x" });
    off();
    win.__toviraEvent("tovira://agent-event", { method: "turn/completed" });
    expect(got).toEqual([{ method: "turn/started" }]);
  });

  it("uses a bridge object the shell injected", async () => {
    const calls: unknown[] = [];
    const handlers: ((p: unknown) => void)[] = [];
    const win: any = {
      __TOVIRA__: {
        invoke: async (c: string, a: unknown) => (calls.push([c, a]), "ok"),
        listen: (_e: string, h: (p: unknown) => void) => (handlers.push(h), () => {}),
      },
    };
    const t = shellTransport(win);
    await expect(t.invoke("desktop_groups", {})).resolves.toBe("ok");
    const got: unknown[] = [];
    t.listen("tovira://agent-event", (p) => got.push(p));
    handlers[0]!({ a: 1 });
    expect(calls).toEqual([["desktop_groups", {}]]);
    expect(got).toEqual([{ a: 1 }]);
  });
});

describe("agent client", () => {
  it("tells notifications from server requests and sends methods through desktop_rpc", async () => {
    let emit: (p: unknown) => void = () => {};
    const invoked: unknown[] = [];
    const client = new AgentClient({
      invoke: async (c, a) => (invoked.push([c, a]), { accepted: true }),
      listen: (_e, h) => ((emit = h), () => {}),
    });
    const notes: unknown[] = [];
    const reqs: unknown[] = [];
    client.onNotification((m, p) => notes.push([m, p]));
    client.onServerRequest((m, id, p) => reqs.push([m, id, p]));
    emit({ jsonrpc: "2.0", method: "item/delta", params: { itemId: "a", delta: "b" } });
    emit(JSON.stringify({ jsonrpc: "2.0", id: "approval_1", method: "approval/request", params: { kind: "tool" } }));
    emit("not json");
    emit({ jsonrpc: "2.0", id: 3, result: {} });
    expect(notes).toEqual([["item/delta", { itemId: "a", delta: "b" }]]);
    expect(reqs).toEqual([["approval/request", "approval_1", { kind: "tool" }]]);
    await client.answerApproval("approval_1", true, true);
    expect(invoked).toEqual([["desktop_rpc", { method: "approval/respond", params: { id: "approval_1", approved: true, scope: "session" } }]]);
  });
});

describe("attachments", () => {
  it("stage the raw bytes with the file name form-encoded and the session", async () => {
    const uploads: unknown[] = [];
    const client = new AgentClient({
      invoke: async () => null,
      listen: () => () => {},
      upload: async (c, bytes, headers) => (uploads.push([c, Array.from(bytes), headers]), { id: "a1", name: "报告 1.pdf", size: 3, sha256: "x", claimToken: "tok" }),
    });
    const staged = await client.stageAttachment("s_1", "报告 1.pdf", new Uint8Array([1, 2, 3]));
    expect(staged.claimToken).toBe("tok");
    expect(uploads).toEqual([["desktop_stage_attachment", [1, 2, 3], { "x-tovira-filename": "name=%E6%8A%A5%E5%91%8A%201.pdf", "x-tovira-session": "s_1" }]]);
    for (const v of Object.values((uploads[0] as any)[2] as Record<string, string>)) expect(v).toMatch(/^[\x21-\x7e]+$/);
  });
});

describe("request ids", () => {
  it("are version-4 UUIDs also where randomUUID is missing", async () => {
    const { newRequestId } = await import("../src/state/app");
    const saved = crypto.randomUUID;
    try {
      (crypto as any).randomUUID = undefined;
      const ids = new Set(Array.from({ length: 50 }, () => newRequestId()));
      expect(ids.size).toBe(50);
      for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    } finally {
      (crypto as any).randomUUID = saved;
    }
  });
});
