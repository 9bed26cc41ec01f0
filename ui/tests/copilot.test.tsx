import { render } from "preact";
import { act } from "preact/test-utils";
import type { ProviderView } from "../src/bridge/protocol";
import { T } from "../src/texts";
import { button, flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const copilot: ProviderView = {
  id: 9, name: "GitHub Copilot · octo", type: "github-copilot", baseUrl: "http://127.0.0.1:1/copilot", apiKeySet: true,
  apiKeyOptional: false, apiProtocol: "chat-completions", enabled: true, models: ["gpt-4.1"],
};
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

async function mount(bridge: FakeBridge) {
  const { app, root } = await mountApp(bridge);
  await act(() => void (app.view.value = "providers"));
  await flush();
  return { app, root };
}

async function click(root: Element, text: string) {
  await act(async () => button(root, text).click());
  await flush();
}

function deferred<T>() {
  let resolve!: (v: T) => void, reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

describe("GitHub Copilot connection", () => {
  it("drives begin, browser and finish with one attempt, then lists the service", async () => {
    const bridge = new FakeBridge();
    let providers: ProviderView[] = [];
    bridge.methods["provider/list"] = () => ({ providers });
    bridge.methods["provider/copilot/connect"] = (p) => {
      if (p.phase === "begin") return { deviceCode: "ABCD-1234" };
      if (p.phase === "browser") return null;
      providers = [copilot];
      return { provider: copilot };
    };
    const { root, app } = await mount(bridge);
    await click(root, T.copilotConnect);
    const form = root.querySelector("section.copilot")!;
    await click(form, T.copilotConnect);
    expect(form.querySelector("output")!.textContent).toBe("ABCD-1234");
    await click(form, T.copilotOpenBrowser);
    const box = form.querySelector<HTMLInputElement>("input[type=checkbox]")!;
    await act(() => box.click());
    await click(form, T.copilotFinish);
    const calls = bridge.rpcCalls("provider/copilot/connect").map((c) => c.params);
    expect(calls.map((c) => c.phase)).toEqual(["begin", "browser", "finish"]);
    expect(calls[0].attempt).toMatch(UUID);
    expect(new Set(calls.map((c) => c.attempt)).size).toBe(1);
    expect(calls[2]).toEqual({ phase: "finish", attempt: calls[0].attempt, allowPlaintext: true });
    expect(app.toasts.value.map((t) => t.text)).toContain(T.copilotConnected);
    expect(root.querySelector(".settings-list")!.textContent).toContain("GitHub Copilot · octo");
    // The new service is open with its refresh action.
    expect(button(root, T.copilotRefresh)).toBeTruthy();
    render(null, root);
  });

  it("takes an already signed-in account from begin", async () => {
    const bridge = new FakeBridge();
    let providers: ProviderView[] = [];
    bridge.methods["provider/list"] = () => ({ providers });
    bridge.methods["provider/copilot/connect"] = () => ((providers = [copilot]), { provider: copilot });
    const { root } = await mount(bridge);
    await click(root, T.copilotConnect);
    await click(root.querySelector("section.copilot")!, T.copilotConnect);
    expect(bridge.rpcCalls("provider/copilot/connect")).toHaveLength(1);
    expect(button(root, T.copilotRefresh)).toBeTruthy();
    render(null, root);
  });

  it("cancels a waiting finish and starts over with a fresh attempt", async () => {
    const bridge = new FakeBridge();
    const finish = deferred<unknown>();
    bridge.methods["provider/copilot/connect"] = (p) => {
      if (p.phase === "begin") return { deviceCode: "WXYZ-0000" };
      if (p.phase === "finish") return finish.promise;
      if (p.phase === "cancel") {
        finish.reject(new Error("GitHub Copilot 登录已取消"));
        return null;
      }
      throw new Error("unexpected");
    };
    const { root } = await mount(bridge);
    await click(root, T.copilotConnect);
    const form = root.querySelector("section.copilot")!;
    await click(form, T.copilotConnect);
    await click(form, T.copilotFinish);
    expect(form.textContent).toContain(T.copilotFinishing);
    const fin = bridge.rpcCalls("provider/copilot/connect")[1]!.params;
    expect(fin.allowPlaintext).toBe(false);
    await click(form, T.cancel);
    const cancel = bridge.rpcCalls("provider/copilot/connect")[2]!.params;
    expect(cancel).toEqual({ phase: "cancel", attempt: fin.attempt });
    // The cancelled finish leaves no error behind; the user can begin again.
    expect(form.querySelector("[role=alert]")).toBeNull();
    await click(form, T.copilotConnect);
    const again = bridge.rpcCalls("provider/copilot/connect")[3]!.params;
    expect(again.phase).toBe("begin");
    expect(again.attempt).not.toBe(fin.attempt);
    render(null, root);
  });

  it.each([
    ["begin", "请先安装支持 SDK 的 GitHub Copilot CLI"],
    ["begin", "已有 GitHub Copilot 登录正在进行"],
    ["finish", "GitHub Copilot 登录已取消或过期"],
  ])("shows the desktop's text when %s fails with %s", async (phase, msg) => {
    const bridge = new FakeBridge();
    bridge.methods["provider/copilot/connect"] = (p) => {
      if (p.phase === phase) throw new Error(msg);
      return { deviceCode: "ABCD-1234" };
    };
    const { root } = await mount(bridge);
    await click(root, T.copilotConnect);
    const form = root.querySelector("section.copilot")!;
    await click(form, T.copilotConnect);
    if (phase === "finish") await click(form, T.copilotFinish);
    expect(form.querySelector("[role=alert]")!.textContent).toBe(msg);
    expect(button(form, T.copilotConnect).disabled).toBe(false);
    render(null, root);
  });

  it("keeps the code when the sign-in is not ready yet", async () => {
    const bridge = new FakeBridge();
    bridge.methods["provider/copilot/connect"] = (p) => {
      if (p.phase === "finish") throw new Error("GitHub Copilot 登录尚未就绪");
      return { deviceCode: "ABCD-1234" };
    };
    const { root } = await mount(bridge);
    await click(root, T.copilotConnect);
    const form = root.querySelector("section.copilot")!;
    await click(form, T.copilotConnect);
    await click(form, T.copilotFinish);
    expect(form.querySelector("output")!.textContent).toBe("ABCD-1234");
    expect(form.querySelector("[role=alert]")!.textContent).toBe("GitHub Copilot 登录尚未就绪");
    render(null, root);
  });

  it.each([
    [null, T.copilotRefreshed],
    ["GitHub Copilot SDK 连接失败，请检查 CLI 版本、账号和网络", null],
  ])("refreshes an existing Copilot service (failure %j)", async (failure, toast) => {
    const bridge = new FakeBridge();
    bridge.methods["provider/list"] = () => ({ providers: [copilot] });
    bridge.methods["provider/copilot/connect"] = () => {
      if (failure) throw new Error(failure);
      return { provider: copilot };
    };
    const { root, app } = await mount(bridge);
    await click(root, T.copilotRefresh);
    expect(bridge.rpcCalls("provider/copilot/connect")[0]!.params).toEqual({ phase: "refresh", providerId: 9 });
    if (toast) expect(app.toasts.value.map((t) => t.text)).toContain(toast);
    else expect(root.querySelector(".chatgpt-account [role=alert]")!.textContent).toBe(failure);
    render(null, root);
  });
});
