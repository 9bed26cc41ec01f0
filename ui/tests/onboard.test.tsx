// From no model service to a chat: the form in place of the empty conversation, the model
// list and the connection test asked before anything is saved, the capability marks
// explained, and the save that opens a chat with the new service's model.
import { render } from "preact";
import { act } from "preact/test-utils";
import { AgentClient } from "../src/bridge/client";
import { AppState } from "../src/state/app";
import { App } from "../src/views/App";
import { T } from "../src/texts";
import { button, flush, mountApp } from "./page";
import { FakeBridge, manualFrames } from "./fakeBridge";

const CREATED = {
  id: 7, name: "本地", type: "openai-compatible", baseUrl: "https://llm.example/v1", apiKeySet: true, apiKeyOptional: false,
  apiProtocol: "chat-completions", enabled: true, models: ["m-a", "m-b"],
};

function freshBridge() {
  const bridge = new FakeBridge();
  bridge.methods["provider/create"] = (p) => ({ ...CREATED, models: p.models });
  bridge.methods["session/start"] = (p) => ({ sessionId: "s_new", title: "", workdir: "/w", model: p.model?.model ?? "", createdAt: 1, updatedAt: 1, turnCount: 0 });
  return bridge;
}

async function mount(bridge: FakeBridge) {
  const { app, root } = await mountApp(bridge);
  return { app, root };
}

async function type(el: HTMLTextAreaElement | HTMLInputElement, text: string) {
  await act(() => {
    el.value = text;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function fill(form: Element, fields: { name?: string; url?: string; key?: string; models?: string }) {
  if (fields.name !== undefined) await type(form.querySelector<HTMLInputElement>("input")!, fields.name);
  if (fields.url !== undefined) await type(form.querySelector<HTMLInputElement>("input[type=url]")!, fields.url);
  if (fields.key !== undefined) await type(form.querySelector<HTMLInputElement>("input[type=password]")!, fields.key);
  if (fields.models !== undefined) await type(form.querySelector("textarea")!, fields.models);
}

async function submit(form: Element) {
  await act(async () => void form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
  await flush();
}

describe("the first model service", () => {
  it("opens the form in the empty chat, fetches the models before saving and lands in a chat with the first one", async () => {
    const bridge = freshBridge();
    // Until the list is known the page cannot tell a fresh home from a slow answer: no form yet.
    let answer!: (v: unknown) => void;
    bridge.methods["provider/list"] = () => new Promise((r) => (answer = r));
    bridge.methods["provider/discover"] = () => ({ models: ["m-a", "m-b"], capabilities: {} });
    const app = new AppState(new AgentClient(bridge), manualFrames().scheduler);
    const root = document.createElement("div");
    document.body.appendChild(root);
    let started!: Promise<void>;
    await act(() => {
      render(<App app={app} />, root);
      started = app.init();
    });
    await flush();
    expect(answer).toBeDefined();
    expect(root.querySelector("form.form")).toBeNull();
    await act(async () => {
      answer({ providers: [] });
      await started;
    });
    const form = root.querySelector(".onboard form.form")!;
    expect(form).not.toBeNull();
    expect(app.view.value).toBe("chat");

    await fill(form, { name: "本地", url: "https://llm.example/v1", key: "sk-test" });
    await act(async () => void button(form, T.fetchModels).click());
    await flush();
    expect(bridge.rpcCalls("provider/discover").map((c) => c.params)).toEqual([
      { baseUrl: "https://llm.example/v1", type: "openai-compatible", apiKey: "sk-test" },
    ]);
    expect(form.querySelector("textarea")!.value).toBe("m-a\nm-b");
    expect(form.querySelector("[role=status]")!.textContent).toBe(T.modelsFetched(2));
    // Each capability column says in a line what its mark changes.
    const hints = Array.from(form.querySelectorAll(".cap-hints dd")).map((d) => d.textContent);
    expect(hints).toEqual([T.capVisionHint, T.capToolsHint, T.capReasoningHint, T.capAudioHint]);
    for (const th of Array.from(form.querySelectorAll(".caps thead th[aria-describedby]")))
      expect(form.querySelector(`#${th.getAttribute("aria-describedby")}`)).not.toBeNull();

    bridge.methods["provider/list"] = () => ({ providers: [CREATED] });
    await submit(form);
    expect(bridge.rpcCalls("provider/create")[0]!.params).toMatchObject({ name: "本地", models: ["m-a", "m-b"], apiKey: "sk-test" });
    expect(bridge.rpcCalls("session/start")[0]!.params).toEqual({ model: { providerId: 7, model: "m-a" } });
    expect(app.currentId.value).toBe("s_new");
    expect(app.view.value).toBe("chat");
    expect(app.model.value).toEqual({ providerId: 7, model: "m-a" });
    expect(root.querySelector(".onboard")).toBeNull();
    render(null, root);
  });

  it("asks for a model before saving a first service the user could not chat with", async () => {
    const bridge = freshBridge();
    const { root } = await mount(bridge);
    const form = root.querySelector(".onboard form.form")!;
    await fill(form, { name: "本地", url: "https://llm.example/v1", key: "sk-test" });
    await submit(form);
    expect(bridge.rpcCalls("provider/create")).toHaveLength(0);
    expect(form.querySelector("[role=alert]")!.textContent).toContain(T.needModelFirst);
    expect(bridge.rpcCalls("session/start")).toHaveLength(0);
    render(null, root);
  });

  it("tests the connection with what is typed: the failure explained in the form, the success counted, the list left alone", async () => {
    const bridge = freshBridge();
    const answers: (() => unknown)[] = [
      () => { throw new Error("拉取模型清单失败（HTTP 401）"); },
      () => ({ models: ["x", "y", "z"], capabilities: {} }),
    ];
    bridge.methods["provider/discover"] = () => answers.shift()!();
    const { app, root } = await mount(bridge);
    const form = root.querySelector(".onboard form.form")!;
    await fill(form, { name: "本地", url: "https://llm.example/v1", key: "sk-wrong", models: "mine" });
    await act(async () => void button(form, T.testService).click());
    await flush();
    const alert = form.querySelector("[role=alert]")!;
    expect(alert.textContent).toContain("拉取模型清单失败（HTTP 401）");
    expect(alert.textContent).toContain(T.listRefusedKey);
    expect(app.toasts.value).toEqual([]);

    await fill(form, { key: "sk-right" });
    await act(async () => void button(form, T.testService).click());
    await flush();
    expect(bridge.rpcCalls("provider/discover")[1]!.params.apiKey).toBe("sk-right");
    expect(form.querySelector("[role=alert]")).toBeNull();
    expect(form.querySelector("[role=status]")!.textContent).toBe(T.testPassed(3));
    expect(form.querySelector("textarea")!.value).toBe("mine");
    expect(bridge.rpcCalls("provider/create")).toHaveLength(0);
    render(null, root);
  });
});

describe("model-service settings", () => {
  it("open the form at once when there is no service yet", async () => {
    const bridge = freshBridge();
    const { app, root } = await mount(bridge);
    await act(() => void (app.view.value = "providers"));
    await flush();
    expect(root.querySelector(".settings-main form.form")).not.toBeNull();
    render(null, root);
  });

  it("ask a saved service through its stored settings, and as typed once its address is changed", async () => {
    const bridge = freshBridge();
    bridge.methods["provider/list"] = () => ({ providers: [CREATED] });
    bridge.methods["provider/models"] = () => ({ models: ["m-a", "m-c"], capabilities: {}, provider: CREATED });
    bridge.methods["provider/discover"] = () => ({ models: ["n-1"], capabilities: {} });
    const { app, root } = await mount(bridge);
    await act(() => void (app.view.value = "providers"));
    await flush();
    const form = root.querySelector(".settings-main form.form")!;
    await act(async () => void button(form, T.testService).click());
    await flush();
    expect(bridge.rpcCalls("provider/models").map((c) => c.params)).toEqual([{ id: 7 }]);
    expect(form.querySelector("[role=status]")!.textContent).toBe(T.testPassed(2));

    await fill(form, { url: "https://other.example/v1", key: "sk-new" });
    await act(async () => void button(form, T.fetchModels).click());
    await flush();
    expect(bridge.rpcCalls("provider/models")).toHaveLength(1);
    expect(bridge.rpcCalls("provider/discover").map((c) => c.params)).toEqual([
      { baseUrl: "https://other.example/v1", type: "openai-compatible", apiKey: "sk-new", apiProtocol: "chat-completions" },
    ]);
    expect(form.querySelector("textarea")!.value).toBe("m-a\nm-b\nn-1");
    render(null, root);
  });
});
