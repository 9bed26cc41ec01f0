import { act } from "preact/test-utils";
import { T } from "../src/texts";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const wechat = "wechat-plugin-uuid";

async function mount(bridge: FakeBridge) {
  bridge.methods["plugin/list"] = () => ({
    plugins: [{
      uuid: wechat, pluginId: "tovira.wechat", source: "builtin", name: "微信", description: "", enabled: false,
      missingConfig: [], connections: [{ uuid: "k1", name: "微信 1", missingConfig: [] }], transportAvailable: true,
    }],
  });
  bridge.methods["plugin/config"] = () => ({ fields: [] });
  bridge.methods["channel/status"] = () => ({ channels: [] });
  bridge.methods["channel/bindings"] = () => ({ bindings: [] });
  bridge.methods["provider/list"] = () => ({ providers: [] });
  const { app, root } = await mountApp(bridge);
  await act(() => void (app.view.value = "channels"));
  await flush();
  return root;
}

const byLabel = <E extends Element>(root: Element, label: string) => root.querySelector<E>(`[aria-label="${label}"]`);
const later = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

describe("wechat sign-in", () => {
  it("shows the code, follows the scan and reads the connections again once signed in", async () => {
    const bridge = new FakeBridge();
    const asked: unknown[] = [];
    const answers = [{ status: "scaned" }, { status: "confirmed", saved: true, connectionId: "k2" }];
    bridge.methods["wechat/loginStart"] = (p) => { asked.push(["start", p]); return { token: "t1", image: "data:image/png;base64,AAAA" }; };
    bridge.methods["wechat/loginPoll"] = (p) => { asked.push(["poll", p]); return answers.shift() ?? { status: "wait" }; };
    const root = await mount(bridge);
    let listed = 0;
    const list = bridge.methods["plugin/list"]!;
    bridge.methods["plugin/list"] = (p) => { listed += 1; return list(p); };
    await act(async () => byLabel<HTMLButtonElement>(root, T.wechatScan)!.click());
    await flush();
    expect(root.querySelector<HTMLImageElement>(".wechat-qr")!.src).toBe("data:image/png;base64,AAAA");
    expect(root.textContent).toContain(T.wechatWaiting);
    await act(() => later(1100));
    await flush();
    expect(root.textContent).toContain(T.wechatScanned);
    await act(() => later(1100));
    await flush();
    expect(root.querySelector(".wechat-qr")).toBeNull();
    expect(listed).toBeGreaterThan(0);
    expect(asked).toEqual([
      ["start", { uuid: wechat }],
      ["poll", { uuid: wechat, token: "t1" }],
      ["poll", { uuid: wechat, token: "t1" }],
    ]);
  });

  it("signs a connection in again and shows a refusal", async () => {
    const bridge = new FakeBridge();
    bridge.methods["wechat/loginStart"] = () => { throw new Error("同时进行的微信登录过多，请稍后重试"); };
    const root = await mount(bridge);
    await act(async () => byLabel<HTMLButtonElement>(root, T.wechatRescan("微信 1"))!.click());
    await flush();
    expect(root.querySelector(".wechat-login [role=alert]")!.textContent).toBe("同时进行的微信登录过多，请稍后重试");
  });
});
