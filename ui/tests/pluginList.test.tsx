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

// A stored entry that lost members or holds them with another type: the plugins view keeps
// every other plugin as it is and shows the damaged one, named, with what could not be read,
// and its switch still addresses it by its uuid.
const bundle = {
  uuid: "u1", pluginId: "demo", name: "Good", description: "A plugin.", version: "1.0", source: "local", enabled: false,
  permissions: ["network.access"], skills: 1, mcp: 0, tools: 0, channels: 0, connections: [], missingConfig: [],
};

const damage: [string, string, unknown][] = [
  ["permissions", "missing", undefined],
  ["permissions", "a text", "network.access"],
  ["permissions", "holding a number", [7]],
  ["missingConfig", "missing", undefined],
  ["missingConfig", "an object", { token: true }],
  ["skills", "missing", undefined],
  ["mcp", "a text", "1"],
  ["enabled", "missing", undefined],
  ["enabled", "a text", "yes"],
  ["version", "null", null],
  ["description", "a number", 7],
  ["name", "a number", 5],
  ["name", "missing", undefined],
  ["pluginId", "missing", undefined],
  ["source", "missing", undefined],
  ["connections", "a text", "none"],
];

describe("a plugin entry with a member it cannot read", () => {
  afterEach(() => void (document.body.innerHTML = ""));

  it.each(damage)("%s %s", async (member, _what, value) => {
    const broken: Record<string, unknown> = { ...bundle, uuid: "u2", name: "Broken" };
    if (value === undefined) delete broken[member];
    else broken[member] = value;
    const toggled: unknown[] = [];
    const bridge = new FakeBridge();
    bridge.methods["plugin/list"] = () => ({ plugins: [broken, bundle] });
    bridge.methods["plugin/config"] = () => ({ fields: [] });
    bridge.methods["plugin/toggle"] = (p: unknown) => {
      toggled.push(p);
      return { ok: true };
    };
    const { app, root } = await mountApp(bridge);
    await act(() => void (app.view.value = "plugins"));
    await flush(4);
    expect(root.querySelector(".plugins [role=alert]")).toBeNull();
    const shown = Array.from(root.querySelectorAll<HTMLElement>(".plugin"));
    const named = member === "name" ? "u2" : "Broken";
    expect(shown.map((e) => e.querySelector("strong")!.textContent)).toEqual([named, "Good"]);
    expect(shown[0]!.querySelector(".plugin-damaged")!.textContent).toBe(T.pluginDamaged(member));
    expect(shown[1]!.querySelector(".plugin-damaged")).toBeNull();
    expect(shown[1]!.textContent).toContain(`${T.pluginPermissions}: network.access`);
    await act(async () => shown[0]!.querySelector<HTMLInputElement>("input[type=checkbox]")!.click());
    await flush(4);
    expect(toggled).toEqual([{ uuid: "u2", enabled: true }]);
  });

  // The built-in plugins' own views read the same entries.
  const mail = { uuid: "m1", pluginId: "tovira.email", source: "builtin", name: "邮件", enabled: false, permissions: [] };
  const computer = { uuid: "c1", pluginId: "tovira.computer-use", source: "builtin", name: "Computer", enabled: "yes", permissions: [] };
  const channel = {
    uuid: "t1", pluginId: "tovira.telegram", source: "builtin", name: "Telegram", description: "", enabled: true, missingConfig: [],
    connections: [null, { uuid: "k1", name: "Bot" }, { name: "no uuid" }], transportAvailable: true, permissions: [],
  };
  const views: [string, View, string, (section: Element) => void][] = [
    ["the mail account", "mail", ".mail", (s) => expect(s.querySelector("form")).not.toBeNull()],
    ["computer use", "preferences", ".computer-use", (s) => expect(s.querySelector("[role=status]")).not.toBeNull()],
    ["the chat channels", "channels", ".channels", (s) => {
      // Only the channel plugin is a channel's: the others are not made to look like one.
      expect(Array.from(s.querySelectorAll(".channel-plugin")).map((e) => e.getAttribute("aria-label"))).toEqual(["Telegram"]);
      expect(Array.from(s.querySelectorAll(".channel-connections > *")).length).toBe(1);
    }],
  ];

  it.each(views)("in %s", async (_name, view, selector, expectShown) => {
    const bridge = new FakeBridge();
    bridge.methods["plugin/list"] = () => ({ plugins: [mail, computer, channel] });
    bridge.methods["plugin/config"] = () => ({ fields: [{ key: "address", type: "string", description: null, required: true, secret: false, isSet: false }] });
    bridge.methods["channel/status"] = () => ({ channels: [] });
    bridge.methods["channel/bindings"] = () => ({ bindings: [] });
    const { app, root } = await mountApp(bridge);
    await act(() => void (app.view.value = view));
    await flush(4);
    const section = root.querySelector(selector)!;
    expect(section).not.toBeNull();
    expect(section.querySelector("[role=alert]")).toBeNull();
    expectShown(section);
  });
});
