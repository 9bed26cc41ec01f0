// What the desktop could not read as it started, told at the top of the conversation: the
// shell answers "desktop_start_notices" with one entry per database it moved aside (or could
// not move) and one when the chat channels could not use the application database.
import { act } from "preact/test-utils";
import type { StartNotice } from "../src/bridge/protocol";
import { T, language } from "../src/texts";
import { button, flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const APP_DB = "/home/u/.tovira/tovira.db";
const KEPT = "/home/u/.tovira/tovira.db.unreadable-20260101-120000";
const SESSIONS_DB = "/home/u/.config/tovira/agent-home/sessions.db";

const setAside: StartNotice = { kind: "setAside", database: "application", path: APP_DB, keptAs: KEPT, detail: "file is not a database" };
const stuck: StartNotice = { kind: "unreadable", database: "sessions", path: SESSIONS_DB, keptAs: null, detail: "database disk image is malformed" };
const channels: StartNotice = { kind: "channels", database: "application", path: APP_DB, keptAs: null, detail: "无法读取或保存消息渠道" };

async function mount(notices: StartNotice[]) {
  const bridge = new FakeBridge();
  bridge.commands["desktop_start_notices"] = () => notices;
  const mounted = await mountApp(bridge);
  await flush();
  return { bridge, ...mounted };
}

const shown = (root: Element) => Array.from(root.querySelectorAll<HTMLElement>(".banner.start-notice"));

describe("start notices", () => {
  afterEach(() => {
    language.value = "zh";
  });

  it.each(["zh", "en"] as const)("tells where the moved database is kept and how to recover it (%s)", async (lang) => {
    language.value = lang;
    const { root } = await mount([setAside, stuck, channels]);
    const banners = shown(root);
    expect(banners.map((b) => b.className)).toEqual([
      "banner start-notice setAside", "banner start-notice unreadable", "banner start-notice channels",
    ]);
    expect(banners.every((b) => b.getAttribute("role") === "alert")).toBe(true);
    expect(banners[0]!.textContent).toContain(T.startSetAside(T.startDatabase("application"), KEPT));
    expect(banners[0]!.textContent).toContain(T.startRecover(APP_DB));
    expect(banners[1]!.textContent).toContain(T.startUnreadable(T.startDatabase("sessions"), SESSIONS_DB));
    expect(banners[2]!.textContent).toContain(T.startChannels);
  });

  it("asks once, and a dismissed notice stays gone when the conversation shows again", async () => {
    const { bridge, app, root } = await mount([setAside, channels]);
    expect(shown(root)).toHaveLength(2);
    await act(async () => button(shown(root)[0]!, T.startNoticeDismiss).click());
    expect(shown(root).map((b) => b.className)).toEqual(["banner start-notice channels"]);
    await act(async () => void (app.view.value = "preferences"));
    expect(shown(root)).toHaveLength(0);
    await act(async () => void (app.view.value = "chat"));
    await flush();
    expect(shown(root).map((b) => b.className)).toEqual(["banner start-notice channels"]);
    expect(bridge.calls.filter((c) => c.command === "desktop_start_notices")).toHaveLength(1);
  });

  it("says nothing after a clean start or in a shell without the command", async () => {
    expect(shown((await mount([])).root)).toHaveLength(0);
    const bridge = new FakeBridge();
    delete bridge.commands["desktop_start_notices"];
    const { root } = await mountApp(bridge);
    await flush();
    expect(shown(root)).toHaveLength(0);
  });
});
