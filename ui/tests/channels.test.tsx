import { act } from "preact/test-utils";
import type { ChannelBinding } from "../src/bridge/protocol";
import { T } from "../src/texts";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const telegram = "80808dec-2b27-57b8-8c69-6708ea3f2298";
const key = { pluginUuid: telegram, channelId: "telegram", connectionId: "k1", externalKey: "-100" };
const group: ChannelBinding = {
  ...key, connectionName: "Bot", displayName: "Team", sessionId: "", providerId: 0, model: "", allowed: false,
  approvalPolicy: "never", allowedTools: [], lastMessage: null, group: true, allowedSenders: [],
  senders: [{ id: "u1", name: "Alice" }, { id: "u2", name: "Bob" }],
};

async function mount(bridge: FakeBridge, chats: ChannelBinding[]) {
  bridge.methods["plugin/list"] = () => ({
    plugins: [{
      uuid: telegram, pluginId: "tovira.telegram", source: "builtin", name: "Telegram", description: "", enabled: true,
      missingConfig: [], connections: [{ uuid: "k1", name: "Bot", missingConfig: [] }], transportAvailable: true,
    }],
  });
  bridge.methods["plugin/config"] = () => ({ fields: [{ key: "bot_token", type: "string", description: null, required: true, secret: true, isSet: true }] });
  bridge.methods["channel/status"] = () => ({ channels: [] });
  bridge.methods["channel/bindings"] = () => ({ bindings: chats });
  bridge.methods["provider/list"] = () => ({ providers: [{ id: 3, name: "Svc", type: "openai", baseUrl: "", apiKeySet: true, apiKeyOptional: false, apiProtocol: "chat-completions", enabled: true, models: ["m1", "m2"] }] });
  const { app, root } = await mountApp(bridge);
  await act(() => void (app.view.value = "channels"));
  await flush();
  return root;
}

const byLabel = <E extends Element>(root: Element, label: string) => root.querySelector<E>(`[aria-label="${label}"]`);

describe("channels", () => {
  it("shows a secret setting only as set", async () => {
    const root = await mount(new FakeBridge(), []);
    const token = byLabel<HTMLInputElement>(root, `Bot ${T.channelFields["tovira.telegram"]!["bot_token"]![0]}`)!;
    expect(token.type).toBe("password");
    expect(token.value).toBe("");
    expect(token.placeholder).toBe(T.channelSecretSet);
  });

  it("names each worker's state and shows its last error", async () => {
    const bridge = new FakeBridge();
    const root = await mount(bridge, []);
    bridge.methods["channel/status"] = () => ({ channels: [{ pluginUuid: telegram, pluginName: "Telegram", channelId: "telegram", displayName: "Telegram", connectionId: "k1", connectionName: "Bot", state: "retrying", attempts: 2, lastError: "连接失败" }] });
    await act(async () => byLabel<HTMLInputElement>(root, `${T.channelEnabled} Telegram`)!.click());
    await flush();
    const worker = root.querySelector(".channel-worker")!;
    expect(worker.textContent).toContain(T.channelStates["retrying"]);
    expect(worker.textContent).toContain(T.channelAttempts(2));
    expect(worker.textContent).toContain("连接失败");
  });

  it("approves a group chat for the members picked, never without approvals", async () => {
    const bridge = new FakeBridge();
    let approved: unknown = null;
    bridge.methods["channel/authorize"] = (p) => { approved = p; return {}; };
    const root = await mount(bridge, [group]);
    const title = "Bot · Team";
    expect(byLabel(root, `${T.channelPolicy} ${title}`)).toBeNull();
    const boxes = Array.from(root.querySelectorAll<HTMLInputElement>(".channel-senders input[type=checkbox]"));
    expect(boxes.map((b) => b.parentElement!.textContent)).toEqual(["Alice", "Bob"]);
    await act(async () => boxes[1]!.click());
    await act(async () => byLabel<HTMLButtonElement>(root, `${T.channelApprove} ${title}`)!.click());
    await flush();
    expect(approved).toEqual({ ...key, providerId: 3, model: "m1", approvalPolicy: "never", allowedSenders: ["u2"] });
  });

  it("approves a direct chat with the policy chosen and revokes an approved one", async () => {
    const bridge = new FakeBridge();
    const calls: [string, unknown][] = [];
    bridge.methods["channel/authorize"] = (p) => { calls.push(["authorize", p]); return {}; };
    bridge.methods["channel/revoke"] = (p) => { calls.push(["revoke", p]); return {}; };
    const direct = { ...group, externalKey: "42", displayName: "Alice", group: false, senders: [], allowed: true, providerId: 3, model: "m2" };
    const root = await mount(bridge, [direct]);
    const title = "Bot · Alice";
    const policy = byLabel<HTMLSelectElement>(root, `${T.channelPolicy} ${title}`)!;
    await act(async () => {
      policy.value = "bypass";
      policy.dispatchEvent(new Event("change"));
    });
    await act(async () => byLabel<HTMLButtonElement>(root, `${T.channelApprove} ${title}`)!.click());
    await flush();
    await act(async () => byLabel<HTMLButtonElement>(root, `${T.channelRevoke} ${title}`)!.click());
    await flush();
    const directKey = { ...key, externalKey: "42" };
    expect(calls).toEqual([
      ["authorize", { ...directKey, providerId: 3, model: "m2", approvalPolicy: "bypass" }],
      ["revoke", directKey],
    ]);
  });
});
