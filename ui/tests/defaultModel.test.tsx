// The default model, a desktop setting: the preferences show and set it, and a new start of
// the page opens the composer on it rather than on the first model listed.
import { render } from "preact";
import { act } from "preact/test-utils";
import { T } from "../src/texts";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const SERVICES = [
  { id: 1, name: "甲", type: "openai-compatible", baseUrl: "https://a.example/v1", enabled: true, models: ["a1"] },
  { id: 2, name: "乙", type: "openai-compatible", baseUrl: "https://b.example/v1", enabled: true, models: ["b1", "b2"] },
];

function serve(bridge: FakeBridge, stored: Record<string, unknown>) {
  bridge.methods["provider/list"] = () => ({ providers: SERVICES });
  bridge.commands["desktop_preferences"] = (args) => {
    if (args["patch"]) Object.assign(stored, args["patch"]);
    return { sandboxCommands: true, language: "zh-CN", ...stored };
  };
}

describe("the default model", () => {
  it("is set in the preferences and opens the composer on it", async () => {
    const stored: Record<string, unknown> = {};
    const bridge = new FakeBridge();
    serve(bridge, stored);
    const first = await mountApp(bridge);
    expect(first.app.model.value).toEqual({ providerId: 1, model: "a1" });
    await act(() => void (first.app.view.value = "preferences"));
    const select = first.root.querySelector<HTMLSelectElement>(`select[aria-label="${T.defaultModel}"]`)!;
    expect(first.root.textContent).toContain(T.defaultModelUnset);
    select.value = "2|b2";
    await act(async () => void select.dispatchEvent(new Event("change", { bubbles: true })));
    await flush();
    expect(stored).toEqual({ providerId: 2, model: "b2" });
    expect(first.root.textContent).toContain(T.defaultModelHint);
    render(null, first.root);

    const again = await mountApp(bridge);
    expect(again.app.defaultModel.value).toEqual({ providerId: 2, model: "b2" });
    expect(again.app.model.value).toEqual({ providerId: 2, model: "b2" });
    render(null, again.root);
  });

  it("is none while it names a model no enabled service offers", async () => {
    const bridge = new FakeBridge();
    serve(bridge, { providerId: 2, model: "gone" });
    const { app, root } = await mountApp(bridge);
    expect(app.defaultModel.value).toBeNull();
    expect(app.model.value).toEqual({ providerId: 1, model: "a1" });
    render(null, root);
  });
});
