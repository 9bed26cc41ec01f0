// Every view that reads the server's plugin list, given a reply that carries no list (a host
// from before the list, a reply cut short): each shows what it shows for an empty list, says
// nothing is wrong, and still reads the rest of what it needs.
import { act } from "preact/test-utils";
import type { View } from "../src/state/app";
import { T } from "../src/texts";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const worker = {
  pluginUuid: "p1", pluginName: "Telegram", channelId: "telegram", displayName: "Telegram", connectionId: "k1",
  connectionName: "Bot", state: "running", attempts: 0, lastError: "",
};

const readers: [string, View, string, (section: Element) => void][] = [
  ["the installed plugins", "plugins", ".plugins", (s) => expect(s.textContent).toContain(T.pluginsEmpty)],
  ["the chat channels", "channels", ".channels", (s) => expect(s.querySelectorAll(".channel-worker").length).toBe(1)],
  ["the mail account", "mail", ".mail", (s) => expect(s.querySelector("form")).toBeNull()],
  ["computer use", "preferences", ".computer-use", (s) => expect(s.querySelector("[role=status]")!.textContent).toBe(T.computerUnavailable)],
];

const replies: [string, unknown][] = [["no list", {}], ["a list that is not one", { plugins: "none" }], ["no reply", null]];

describe("a plugin list reply without its list", () => {
  afterEach(() => void (document.body.innerHTML = ""));

  describe.each(readers)("in %s", (_name, view, selector, expectEmpty) => {
    it.each(replies)("with %s", async (_what, reply) => {
      const bridge = new FakeBridge();
      bridge.methods["plugin/list"] = () => reply;
      bridge.methods["channel/status"] = () => ({ channels: [worker] });
      bridge.methods["channel/bindings"] = () => ({ bindings: [] });
      const { app, root } = await mountApp(bridge);
      await act(() => void (app.view.value = view));
      await flush(4);
      const section = root.querySelector(selector)!;
      expect(section).not.toBeNull();
      expect(section.querySelector("[role=alert]")).toBeNull();
      expectEmpty(section);
    });
  });

  it("keeps the entries that are plugins from a list with junk in it", async () => {
    const bridge = new FakeBridge();
    bridge.methods["plugin/list"] = () => ({
      plugins: [null, 7, { uuid: "u1", pluginId: "demo", name: "Demo", description: "", version: "1.0", source: "local", enabled: true, permissions: [], skills: 0, mcp: 0, missingConfig: [] }],
    });
    bridge.methods["plugin/config"] = () => ({ fields: [] });
    const { app, root } = await mountApp(bridge);
    await act(() => void (app.view.value = "plugins"));
    await flush(4);
    expect(root.querySelector(".plugins [role=alert]")).toBeNull();
    expect(Array.from(root.querySelectorAll(".plugin strong")).map((e) => e.textContent)).toEqual(["Demo"]);
  });
});
