// Keyboard focus around the parts of the window that open in place and close again: when
// one closes with the focus inside it, the focus goes back to the control that opened it
// instead of falling to the document body (from where Tab starts again at the top).
import { act } from "preact/test-utils";
import type { SessionGroups } from "../src/bridge/protocol";
import { T } from "../src/texts";
import { button, flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const SID = "s_1";
const TITLE = "写周报";

function bridgeWithAll() {
  const bridge = new FakeBridge();
  const now = Date.now();
  bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: TITLE, workdir: "/w", model: "m", createdAt: now, updatedAt: now, turnCount: 1 }] });
  bridge.methods["session/history"] = () => ({ items: [{ id: "u1", kind: "userMessage", text: "第一条" }, { id: "a1", kind: "agentMessage", text: "回答" }] });
  const groups: SessionGroups = { groups: [{ id: "g_1", name: "工作" }], assignments: {}, collapsed: {}, seenAt: {} };
  bridge.commands["desktop_groups"] = () => structuredClone(groups);
  bridge.methods["mcp/read"] = () => ({ servers: [] });
  bridge.methods["search/list"] = () => ({ engines: [] });
  bridge.methods["schedule/list"] = () => [];
  bridge.methods["files/browse"] = () => ({ entries: [], truncated: false });
  // One message waiting in the session's queue.
  bridge.methods["session/work"] = (p: { sessionId: string }) => ({
    sessionId: p.sessionId, goal: null, forkSourceId: "", forkItemId: "", queuedRequestIds: ["r_1"],
    pending: [{ requestId: "r_1", turnId: "", state: "queued", createdAt: now, payload: { mode: "queue", text: "稍后再问" } }],
  });
  return bridge;
}

const labelled = (root: Element, label: string) => root.querySelector<HTMLElement>(`[aria-label="${label}"]`)!;
const byText = (root: Element, text: string) => [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === text)!;

async function press(key: string, target: Element = document.activeElement ?? document.body) {
  await act(async () => void target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true })));
  await flush();
}
async function clickFocused(el: HTMLElement) {
  await act(async () => {
    el.focus();
    el.click();
  });
  await flush();
}
async function submit(form: Element) {
  await act(async () => void form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
  await flush();
}

type Root = HTMLElement;
interface Case {
  name: string;
  view?: "chat" | "preferences" | "schedules";
  // Opens the part from its control and gives that control.
  open: (root: Root) => Promise<HTMLElement>;
  // Where the focus is once the part is open, when the part takes it.
  inside?: (root: Root) => Element | null;
  close: (root: Root) => Promise<void>;
  // The control the focus is back on (drawn anew for some parts).
  back: (root: Root) => HTMLElement;
}

const chip = (root: Root) => root.querySelector<HTMLButtonElement>("button.policy")!;
const sessionRename = (root: Root) => labelled(root, `${T.rename} ${TITLE}`);
const groupRename = (root: Root) => labelled(root, `${T.rename} 工作`);
const moveButton = (root: Root) => labelled(root, `${T.moveToGroup} ${TITLE}`);

const CASES: Case[] = [
  {
    name: "the approval chip, closed with Esc",
    open: async (root) => (await clickFocused(chip(root)), chip(root)),
    inside: (root) => root.querySelector(".profile-pop input:checked"),
    close: () => press("Escape"),
    back: chip,
  },
  {
    name: "the approval chip, closed by a choice",
    open: async (root) => (await clickFocused(chip(root)), chip(root)),
    close: async (root) => {
      const radio = root.querySelectorAll<HTMLInputElement>(".profile-pop input")[2]!;
      await act(async () => {
        radio.focus();
        radio.click();
      });
      await flush();
    },
    back: chip,
  },
  {
    name: "a session's rename box, closed with Enter",
    open: async (root) => (await clickFocused(sessionRename(root)), sessionRename(root)),
    inside: (root) => root.querySelector(".session form.rename input"),
    close: async (root) => submit(root.querySelector(".session form.rename")!),
    back: sessionRename,
  },
  {
    name: "a session's rename box, closed with Esc",
    open: async (root) => (await clickFocused(sessionRename(root)), sessionRename(root)),
    close: () => press("Escape"),
    back: sessionRename,
  },
  {
    name: "a group's rename box, closed with Esc",
    open: async (root) => (await clickFocused(groupRename(root)), groupRename(root)),
    inside: (root) => root.querySelector(".section-head form.rename input"),
    close: () => press("Escape"),
    back: groupRename,
  },
  {
    name: "the move-to-group menu, closed with Esc",
    open: async (root) => (await clickFocused(moveButton(root)), moveButton(root)),
    inside: (root) => root.querySelector('.move-to-group [role="menu"] [aria-checked="true"]'),
    close: () => press("Escape"),
    back: moveButton,
  },
  {
    name: "the move-to-group menu, closed by a choice",
    open: async (root) => (await clickFocused(moveButton(root)), moveButton(root)),
    close: async (root) => {
      const item = [...root.querySelectorAll<HTMLButtonElement>('.move-to-group [role="menuitemradio"]')].find((b) => b.textContent?.includes("工作"))!;
      await clickFocused(item);
    },
    back: moveButton,
  },
  {
    name: "the new-group dialog, closed with Esc",
    open: async (root) => (await clickFocused(button(root, T.newGroup)), button(root, T.newGroup)),
    inside: (root) => root.querySelector('.group-dialog input[name="name"]'),
    close: () => press("Escape"),
    back: (root) => button(root, T.newGroup),
  },
  {
    name: "the MCP server form, cancelled",
    view: "preferences",
    open: async (root) => (await clickFocused(byText(root, T.mcpAdd)), byText(root, T.mcpAdd)),
    inside: (root) => root.querySelector(".mcp-form input"),
    close: async (root) => clickFocused(byText(root.querySelector(".mcp-form")!, T.mcpCancel)),
    back: (root) => byText(root, T.mcpAdd),
  },
  {
    name: "the search engine form, cancelled",
    view: "preferences",
    open: async (root) => (await clickFocused(byText(root, T.searchAdd)), byText(root, T.searchAdd)),
    inside: (root) => root.querySelector(".search-engines form select, .search-engines form input"),
    close: async (root) => clickFocused(byText(root, T.searchCancel)),
    back: (root) => byText(root, T.searchAdd),
  },
  {
    name: "the scheduled task form, cancelled",
    view: "schedules",
    open: async (root) => (await clickFocused(byText(root, T.newSchedule)), byText(root, T.newSchedule)),
    inside: (root) => root.querySelector(".schedule-editor input"),
    close: async (root) => clickFocused(byText(root.querySelector(".schedule-editor")!, T.cancel)),
    back: (root) => byText(root, T.newSchedule),
  },
  {
    name: "a queued message's editor, cancelled",
    open: async (root) => (await clickFocused(byText(root.querySelector(".queued")!, T.edit)), byText(root.querySelector(".queued")!, T.edit)),
    inside: (root) => root.querySelector(".queued textarea"),
    close: async (root) => clickFocused(byText(root.querySelector(".queued")!, T.cancel)),
    back: (root) => byText(root.querySelector(".queued")!, T.edit),
  },
  {
    name: "a sent message's editor, closed with Esc",
    open: async (root) => (await clickFocused(labelled(root, T.editMessage)), labelled(root, T.editMessage)),
    inside: (root) => root.querySelector(".msg-edit textarea"),
    close: () => press("Escape"),
    back: (root) => labelled(root, T.editMessage),
  },
  {
    name: "a side panel, closed with its close button",
    open: async (root) => (await clickFocused(button(root, T.files)), button(root, T.files)),
    close: async (root) => clickFocused(root.querySelector<HTMLElement>(`aside.panel button[aria-label="${T.close}"]`)!),
    back: (root) => button(root, T.files),
  },
];

describe("focus after a part of the window closes", () => {
  for (const c of CASES) {
    it(`returns to its control: ${c.name}`, async () => {
      const { app, root } = await mountApp(bridgeWithAll(), SID);
      if (c.view) await act(() => void (app.view.value = c.view!));
      await flush();
      await c.open(root);
      if (c.inside) expect(document.activeElement).toBe(c.inside(root));
      else expect(document.activeElement).not.toBe(document.body);
      await c.close(root);
      expect(document.activeElement).toBe(c.back(root));
    });
  }
});

// Controls that go away with what they act on: the focus on them is not left to the body.
describe("focus after a control goes with its work", () => {
  // One window at a time: the page has one message box.
  beforeEach(() => void (document.body.innerHTML = ""));

  it("goes to the message box after Stop, once the turn has ended", async () => {
    const bridge = bridgeWithAll();
    bridge.methods["turn/interrupt"] = () => ({ interrupted: true });
    const { root } = await mountApp(bridge, SID);
    await act(() => bridge.notify("turn/started", { sessionId: SID, turnId: "t1" }));
    await clickFocused(root.querySelector<HTMLElement>(".composer .stop")!);
    expect(document.activeElement).toBe(root.querySelector(".composer .stop"));
    await act(() => bridge.notify("turn/completed", { sessionId: SID, turnId: "t1", error: "已中断" }));
    await flush();
    expect(root.querySelector(".composer .stop")).toBeNull();
    expect(document.activeElement).toBe(root.querySelector("#composer-text"));
  });

  it("goes back to where the user was after the recovery banner is discarded", async () => {
    const bridge = bridgeWithAll();
    let pending = [{ requestId: "r_9", turnId: "t9", state: "uncertain", createdAt: 1, payload: { mode: "", text: "整理报告" } }];
    bridge.methods["session/work"] = (p: { sessionId: string }) => ({ sessionId: p.sessionId, goal: null, forkSourceId: "", forkItemId: "", queuedRequestIds: [], pending });
    bridge.methods["session/recover"] = () => ((pending = []), { dismissed: true });
    const mounted = await mountApp(bridge);
    const { app, root } = mounted;
    // The user is in the message box when the session opens with its banner.
    await act(async () => {
      await app.openSession(SID);
    });
    await flush();
    const box = root.querySelector<HTMLElement>("#composer-text")!;
    await act(async () => box.focus());
    await clickFocused(byText(root.querySelector(".banner.recovery")!, T.discard));
    expect(root.querySelector(".banner.recovery")).toBeNull();
    expect(document.activeElement).toBe(box);
  });
});
