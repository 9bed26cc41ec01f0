// In English the page's own labels read in English: no control is named, titled or
// prompted with Chinese text or Chinese punctuation.
import { act } from "preact/test-utils";
import type { View } from "../src/state/app";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const CJK = /[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/;
const VIEWS: View[] = ["chat", "providers", "usage", "memory", "skills", "plugins", "schedules", "mail", "channels", "preferences"];

describe("the English page", () => {
  it.each(VIEWS)("names the controls of the %s view in English", async (view) => {
    const bridge = new FakeBridge();
    bridge.commands["desktop_preferences"] = () => ({ profile: "on-write", sandboxCommands: true, language: "en" });
    const now = Date.now();
    bridge.methods["session/list"] = () => ({ sessions: [{ id: "s_1", title: "Weekly report", workdir: "/w", model: "m", createdAt: now, updatedAt: now, turnCount: 1 }] });
    bridge.methods["session/history"] = () => ({ items: [] });
    const { app, root } = await mountApp(bridge, "s_1");
    await act(() => void (app.view.value = view));
    await flush();
    const named = [...root.querySelectorAll("[aria-label], [title], [placeholder]")].flatMap((el) =>
      ["aria-label", "title", "placeholder"].map((a) => el.getAttribute(a) ?? "").filter((v) => CJK.test(v)).map((v) => `${el.tagName} ${v}`),
    );
    expect(named).toEqual([]);
  });
});
