import { render } from "preact";
import { act } from "preact/test-utils";
import { AgentClient } from "../src/bridge/client";
import { AppState } from "../src/state/app";
import { App } from "../src/views/App";
import { T } from "../src/texts";
import { FakeBridge, manualFrames } from "./fakeBridge";

const session = { id: "s_1", title: "工作", workdir: "/tmp/w", createdAt: 1, updatedAt: 2, turnCount: 0 };
const report = { id: "7d1c2c8e-0f6b-4a43-9a38-3b7f3d2c4e11", name: "Q3 report.pdf", size: 2048, sha256: "ab" };

async function mount(bridge: FakeBridge) {
  bridge.methods["session/list"] = () => ({ sessions: [session] });
  bridge.methods["files/browse"] = () => ({ root: "/tmp/w", entries: [], truncated: false });
  const app = new AppState(new AgentClient(bridge), manualFrames().scheduler);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(<App app={app} />, root);
    await app.init();
  });
  await act(async () => {
    await app.openSession("s_1");
    app.panel.value = "files";
  });
  for (let i = 0; i < 4; i++) await act(async () => void (await new Promise((r) => setTimeout(r, 0))));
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
