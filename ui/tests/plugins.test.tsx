import { render } from "preact";
import { act } from "preact/test-utils";
import type { PluginField, PluginView } from "../src/bridge/protocol";
import { T } from "../src/texts";
import { answerDialog, flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const plugin = (over: Partial<PluginView>): PluginView => ({
  uuid: "u1", pluginId: "demo", name: "Demo", description: "A demo.", version: "1.0", source: "local", enabled: false,
  permissions: ["network.access"], skills: 1, mcp: 0, missingConfig: ["token"], ...over,
});

async function mount(bridge: FakeBridge) {
  const { app, root } = await mountApp(bridge);
  await act(() => void (app.view.value = "plugins"));
  await flush(4);
  return { app, root };
}

describe("plugins", () => {
  it("installs from the picked folder, fills a secret without ever showing it, enables and uninstalls", async () => {
    const bridge = new FakeBridge();
    let list: PluginView[] = [];
    let token = "";
    const fields = (): PluginField[] => [
      { key: "token", type: "string", description: "API token", required: true, secret: true, isSet: token !== "" },
    ];
    bridge.methods["plugin/list"] = () => ({ plugins: [...list, plugin({ uuid: "c", name: "Computer", source: "builtin" })] });
    bridge.commands["desktop_pick_directory"] = () => "/home/u/Demo";
    bridge.methods["plugin/install"] = (p: { path: string }) => {
      expect(p.path).toBe("/home/u/Demo");
      list = [plugin({})];
      return list[0];
    };
    bridge.methods["plugin/config"] = () => ({ fields: fields() });
    bridge.methods["plugin/setConfig"] = (p: { key: string; value: string }) => {
      token = p.value;
      list = [plugin({ missingConfig: [] })];
      return {};
    };
    bridge.methods["plugin/toggle"] = (p: { enabled: boolean }) => {
      list = [plugin({ missingConfig: [], enabled: p.enabled })];
      return { ok: true };
    };
    bridge.methods["plugin/delete"] = () => {
      list = [];
      return { ok: true };
    };
    const { root } = await mount(bridge);
    expect(root.querySelector(".plugins")!.textContent).toContain(T.pluginsEmpty);
    const install = Array.from(root.querySelectorAll("button")).find((b) => b.textContent === T.pluginsInstall)!;
    await act(async () => install.click());
    await flush(4);
    // Only the installed bundles are this view's; the built-in ones have their own places.
    expect(root.querySelectorAll(".plugin").length).toBe(1);
    expect(root.querySelector(".plugin .warning")!.textContent).toBe(T.pluginMissing("token"));
    const input = root.querySelector<HTMLInputElement>(`.plugin-settings input[aria-label="token"]`)!;
    expect(input.type).toBe("password");
    expect(input.placeholder).toBe(T.pluginSecretUnset);
    await act(async () => {
      input.value = "s3cret";
      input.dispatchEvent(new Event("input"));
    });
    await act(async () => void root.querySelector<HTMLFormElement>(".plugin-settings")!.dispatchEvent(new Event("submit")));
    await flush(4);
    const sent = bridge.calls.find((c) => c.command === "desktop_rpc" && c.args["method"] === "plugin/setConfig")!;
    expect(sent.args["params"]).toMatchObject({ uuid: "u1", key: "token", value: "s3cret" });
    const after = root.querySelector<HTMLInputElement>(`.plugin-settings input[aria-label="token"]`)!;
    expect(after.value).toBe("");
    expect(after.placeholder).toBe(T.pluginSecretSet);
    expect(root.querySelector(".plugin .warning")).toBeNull();
    const toggle = root.querySelector<HTMLInputElement>(`input[aria-label="${T.pluginEnabled} Demo"]`)!;
    await act(async () => {
      toggle.checked = true;
      toggle.dispatchEvent(new Event("change"));
    });
    await flush(4);
    expect(root.querySelector<HTMLInputElement>(`input[aria-label="${T.pluginEnabled} Demo"]`)!.checked).toBe(true);
    await act(async () => root.querySelector<HTMLButtonElement>(`button[aria-label="${T.pluginRemove} Demo"]`)!.click());
    await answerDialog(root);
    await flush(4);
    expect(root.querySelectorAll(".plugin").length).toBe(0);
    render(null, root);
  });

  it("shows the server's refusal of an install", async () => {
    const bridge = new FakeBridge();
    bridge.methods["plugin/list"] = () => ({ plugins: [] });
    bridge.commands["desktop_pick_directory"] = () => "/home/u/big";
    bridge.methods["plugin/install"] = () => {
      throw new Error("插件文件总大小超出限制");
    };
    const { root } = await mount(bridge);
    const install = Array.from(root.querySelectorAll("button")).find((b) => b.textContent === T.pluginsInstall)!;
    await act(async () => install.click());
    await flush(4);
    expect(root.querySelector(".plugins [role=alert]")!.textContent).toBe("插件文件总大小超出限制");
    render(null, root);
  });
});
