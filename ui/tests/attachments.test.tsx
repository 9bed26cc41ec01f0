import { render } from "preact";
import { act } from "preact/test-utils";
import { T } from "../src/texts";
import { flush, mountApp, settle } from "./page";
import { FakeBridge } from "./fakeBridge";

const session = { id: "s_1", title: "工作", workdir: "/tmp/w", createdAt: 1, updatedAt: 2, turnCount: 0 };
const report = { id: "7d1c2c8e-0f6b-4a43-9a38-3b7f3d2c4e11", name: "Q3 report.pdf", size: 2048, sha256: "ab" };

async function mount(bridge: FakeBridge) {
  bridge.methods["session/list"] = () => ({ sessions: [session] });
  bridge.methods["files/browse"] = () => ({ root: "/tmp/w", entries: [], truncated: false });
  const { app, root } = await mountApp(bridge);
  await act(async () => {
    await app.openSession("s_1");
    app.panel.value = "files";
  });
  await flush(4);
  return { app, root };
}

const saveButton = (root: Element) => root.querySelector<HTMLButtonElement>(`button[aria-label="${T.saveOriginal} ${report.name}"]`)!;

describe("attachment originals", () => {
  it.each([
    [() => null, null],
    [() => Promise.reject(new Error("附件原件已损坏，请重新上传")), "附件原件已损坏，请重新上传"],
  ])("saves an attachment's original from the session's list (%#)", async (answer, alert) => {
    const bridge = new FakeBridge();
    bridge.methods["files/listAttachments"] = () => ({ attachments: [report], total: 1 });
    bridge.commands["desktop_save_attachment"] = answer;
    const { root } = await mount(bridge);
    expect(bridge.rpcCalls("files/listAttachments")[0]!.params).toEqual({ sessionId: "s_1", offset: 0 });
    await act(async () => saveButton(root).click());
    await act(async () => void (await new Promise((r) => setTimeout(r, 0))));
    expect(bridge.calls.find((c) => c.command === "desktop_save_attachment")!.args).toEqual({ sessionId: "s_1", id: report.id });
    const shown = root.querySelector(".attachments-list [role=alert]");
    expect(shown?.textContent ?? null).toBe(alert);
    expect(saveButton(root).disabled).toBe(false);
    render(null, root);
  });

  it("shows nothing where the client keeps no attachments", async () => {
    const bridge = new FakeBridge();
    bridge.methods["files/listAttachments"] = () => {
      throw new Error("此客户端未配置附件目录");
    };
    const { root } = await mount(bridge);
    expect(root.querySelector(".attachments-list")).toBeNull();
    render(null, root);
  });
});

describe("attachments of a sent message", () => {
  const pdf = { id: "0c8a4a2e-5a8f-4e4b-9b0e-7f6f2b1d3c01", name: "Q3 report.pdf", size: 9, sha256: "aa", claimToken: "1".repeat(32) };
  const zip = { id: "5d2e1f7a-3b4c-4d5e-8f60-718293a4b5c6", name: "sources.zip", size: 8, sha256: "bb", claimToken: "2".repeat(32) };
  const sent = `看看这两个\n[attachment:${pdf.id}] Q3 report.pdf\n[attachment:${zip.id}] sources.zip`;

  const shown = (root: Element) =>
    Array.from(root.querySelectorAll(".msg.user .msg-attachment")).map((li) => [
      li.getAttribute("data-attachment-id"),
      li.querySelector(".att-name")!.textContent,
      li.querySelector(".att-kind")?.textContent,
    ]);

  it("names every claimed file in the text it sends and shows them in the message, live and reopened", async () => {
    const bridge = new FakeBridge();
    bridge.methods["turn/start"] = () => ({ turnId: "t_1" });
    const staged = [pdf, zip];
    bridge.uploads["desktop_stage_attachment"] = () => staged.shift();
    let owned: (typeof pdf)[] = [];
    bridge.methods["files/listAttachments"] = () => ({ attachments: owned, total: owned.length });
    const { app, root } = await mount(bridge);
    const input = root.querySelector<HTMLInputElement>(".composer input[type=file]")!;
    Object.defineProperty(input, "files", {
      configurable: true,
      value: [new File(["%PDF-1.7"], "Q3 report.pdf", { type: "application/pdf" }), new File(["PK"], "sources.zip", { type: "application/zip" })],
    });
    await act(async () => void input.dispatchEvent(new Event("change", { bubbles: true })));
    await settle(() => bridge.uploaded.length >= 2);
    expect(bridge.uploaded.map((u) => u.headers["x-tovira-filename"])).toEqual(["name=Q3%20report.pdf", "name=sources.zip"]);
    const ta = root.querySelector<HTMLTextAreaElement>("#composer-text")!;
    await act(() => {
      ta.value = "看看这两个";
      ta.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => root.querySelector<HTMLButtonElement>(".composer button[type=submit]")!.click());
    await flush(4);
    const turn = bridge.rpcCalls("turn/start")[0]!.params;
    expect(turn.text).toBe(sent);
    expect(turn.attachmentClaims).toEqual([
      { id: pdf.id, claimToken: pdf.claimToken },
      { id: zip.id, claimToken: zip.claimToken },
    ]);

    // The server echoes the stored message; the lines become the message's attachments.
    await act(() => {
      bridge.notify("turn/started", { sessionId: "s_1", turnId: "t_1" });
      const item = { id: "u_1", kind: "userMessage", text: sent, requestId: turn.requestId, at: 5 };
      bridge.notify("item/started", { sessionId: "s_1", turnId: "t_1", item });
      bridge.notify("item/completed", { sessionId: "s_1", turnId: "t_1", item });
    });
    await flush(4);
    const expected = [
      [pdf.id, "Q3 report.pdf", "PDF"],
      [zip.id, "sources.zip", "ZIP"],
    ];
    expect(root.querySelector(".msg.user .bubble")!.textContent).toBe("看看这两个");
    expect(shown(root)).toEqual(expected);
    // Once the turn ends, the session's list holds the files the message claimed.
    owned = [pdf, zip];
    await act(() => bridge.notify("turn/completed", { sessionId: "s_1", turnId: "t_1" }));
    await flush(4);
    expect(Array.from(root.querySelectorAll(".attachments-list .att-name")).map((e) => e.textContent)).toEqual(["Q3 report.pdf", "sources.zip"]);
    await act(async () => root.querySelector<HTMLButtonElement>(`.msg.user button[aria-label="${T.saveOriginal} sources.zip"]`)!.click());
    await flush(4);
    expect(bridge.calls.filter((c) => c.command === "desktop_save_attachment").at(-1)!.args).toEqual({ sessionId: "s_1", id: zip.id });

    // Reopened from the stored history, the message shows them again.
    bridge.methods["session/history"] = () => ({ items: [{ id: "u_1", kind: "userMessage", text: sent, at: 5 }] });
    await act(async () => {
      await app.openSession("s_1");
    });
    await flush(4);
    expect(shown(root)).toEqual(expected);
    render(null, root);
  });

  it("edits a queued message's typed text and keeps the lines of its files", async () => {
    const bridge = new FakeBridge();
    const queued = `排队\n[attachment:${pdf.id}] Q3 report.pdf`;
    bridge.methods["session/work"] = () => ({
      sessionId: "s_1", goal: null, queuedRequestIds: ["r2"],
      pending: [{ requestId: "r2", turnId: "t_2", state: "queued", createdAt: 2, payload: { mode: "queue", text: queued } }],
    });
    bridge.methods["session/queueEdit"] = () => ({ edited: true });
    const { root } = await mount(bridge);
    const queue = root.querySelector(".queue")!;
    expect(queue.querySelector(".queued-text")!.textContent).toBe("排队");
    expect(queue.textContent).toContain("Q3 report.pdf");
    const edit = Array.from(queue.querySelectorAll("button")).find((b) => b.textContent === T.edit)!;
    await act(async () => edit.click());
    const box = queue.querySelector("textarea")!;
    expect(box.value).toBe("排队");
    await act(() => {
      box.value = "排队（改）";
      box.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => Array.from(queue.querySelectorAll("button")).find((b) => b.textContent === T.save)!.click());
    await flush(4);
    expect(bridge.rpcCalls("session/queueEdit")[0]!.params).toEqual({
      sessionId: "s_1", requestId: "r2", text: `排队（改）\n[attachment:${pdf.id}] Q3 report.pdf`, expectedText: queued,
    });
    render(null, root);
  });

  it.each([
    ["only files", `\n[attachment:${pdf.id}] Q3 report.pdf`, "", [[pdf.id, "Q3 report.pdf", "PDF"]]],
    ["a name without a kind", `看\n[attachment:${zip.id}] Makefile`, "看", [[zip.id, "Makefile", undefined]]],
    ["a line that only looks like one", "[attachment:not-an-id] x.pdf\n正文", "[attachment:not-an-id] x.pdf\n正文", []],
  ])("reads the lines of %s", async (_, text, bubble, expected) => {
    const bridge = new FakeBridge();
    bridge.methods["session/history"] = () => ({ items: [{ id: "u_1", kind: "userMessage", text, at: 5 }] });
    const { root } = await mount(bridge);
    expect(root.querySelector(".msg.user .bubble")?.textContent ?? "").toBe(bubble);
    expect(shown(root)).toEqual(expected);
    render(null, root);
  });
});
