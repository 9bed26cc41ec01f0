// On a first start without any model service the focus is in the service form the window
// shows, where typing leads somewhere, not in a message box that cannot send yet.
import { render } from "preact";
import { act } from "preact/test-utils";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

describe("the first start", () => {
  it("puts the focus in the new service's first field", async () => {
    const bridge = new FakeBridge();
    bridge.methods["provider/list"] = () => ({ providers: [] });
    const { root } = await mountApp(bridge);
    await flush();
    const form = root.querySelector(".onboard form.form")!;
    expect(form).not.toBeNull();
    expect(document.activeElement).toBe(form.querySelector("input"));
    render(null, root);
  });
});
