import { render } from "preact";
import { act } from "preact/test-utils";
import type { ProviderView } from "../src/bridge/protocol";
import { T } from "../src/texts";
import { button, flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const account: ProviderView = {
  id: 7, name: "ChatGPT · me@example.com", type: "chatgpt-plan", baseUrl: "http://127.0.0.1:1/backend-api/codex", apiKeySet: true,
  apiKeyOptional: false, apiProtocol: "responses", enabled: true, models: ["gpt-5"],
};

async function mount(bridge = new FakeBridge()) {
  const { app, root } = await mountApp(bridge);
  await act(() => void (app.view.value = "providers"));
  await flush();
  return { bridge, app, root };
}

/** A call the test finishes when it wants, like a sign-in waiting for the browser. */
function deferred<T>() {
  let resolve!: (v: T) => void, reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

async function startSignIn(root: Element, model: string) {
  await act(async () => button(root, T.chatgptSignIn).click());
  const form = root.querySelector("form.chatgpt")!;
  const input = form.querySelector("input")!;
  await act(() => {
    input.value = model;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => button(form, T.chatgptSignIn).click());
  return form;
}

describe("ChatGPT sign-in", () => {
  it("waits for the browser, then lists the new service", async () => {
    const bridge = new FakeBridge();
    let providers: ProviderView[] = [];
    bridge.methods["provider/list"] = () => ({ providers });
    const pending = deferred<ProviderView>();
    bridge.methods["provider/chatgpt/connect"] = () => pending.promise;
    const { root, app } = await mount(bridge);
    const form = await startSignIn(root, "  gpt-5 ");
    expect(bridge.rpcCalls("provider/chatgpt/connect")[0]!.params).toEqual({ model: "gpt-5" });
    expect(form.textContent).toContain(T.chatgptWaiting);
    expect(button(form, T.chatgptSignIn).disabled).toBe(true);
    providers = [account];
    await act(async () => pending.resolve(account));
    await flush();
    expect(app.toasts.value.map((t) => t.text)).toContain(T.chatgptSignedIn);
    expect(root.querySelector(".settings-list")!.textContent).toContain("ChatGPT · me@example.com");
    // The new service is open, with its account actions.
    expect(root.querySelector(".chatgpt-account")).not.toBeNull();
    render(null, root);
  });

  it("shows the desktop's failure text and can be tried again", async () => {
    const bridge = new FakeBridge();
    bridge.methods["provider/chatgpt/connect"] = () => Promise.reject(new Error("ChatGPT 登录超时"));
    const { root } = await mount(bridge);
    const form = await startSignIn(root, "gpt-5");
    await flush();
    expect(form.querySelector("[role=alert]")!.textContent).toBe("ChatGPT 登录超时");
    expect(button(form, T.chatgptSignIn).disabled).toBe(false);
    render(null, root);
  });

  it.each(["", "gpt 5", "模型", "x".repeat(161)])("does not start with the model id %j", async (model) => {
    const { bridge, root } = await mount();
    const form = await startSignIn(root, model);
    expect(bridge.rpcCalls("provider/chatgpt/connect")).toHaveLength(0);
    expect(form.querySelector("[role=alert]")!.textContent).toBe(T.chatgptBadModel);
    render(null, root);
  });

  it.each([
    [true, T.chatgptSignedOut],
    [false, T.chatgptNotRevoked],
  ])("signs in again and out of an existing account (revoked %s)", async (revoked, toast) => {
    const bridge = new FakeBridge();
    bridge.methods["provider/list"] = () => ({ providers: [account] });
    bridge.methods["provider/chatgpt/connect"] = () => account;
    bridge.methods["provider/chatgpt/disconnect"] = () => ({ revoked });
    const { root, app } = await mount(bridge);
    const panel = root.querySelector(".chatgpt-account")!;
    await act(async () => button(panel, T.chatgptSignInAgain).click());
    await flush();
    expect(bridge.rpcCalls("provider/chatgpt/connect")[0]!.params).toEqual({ providerId: 7 });
    await act(async () => button(root.querySelector(".chatgpt-account")!, T.chatgptSignOut).click());
    await flush();
    expect(bridge.rpcCalls("provider/chatgpt/disconnect")[0]!.params).toEqual({ providerId: 7 });
    expect(app.toasts.value.map((t) => t.text)).toContain(toast);
    render(null, root);
  });
});
