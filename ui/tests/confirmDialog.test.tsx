// The page's own question before deleting: drawn in the page's language, answered with the
// keyboard, and nothing happens unless it is confirmed.
import { render } from "preact";
import { act } from "preact/test-utils";
import { T } from "../src/texts";
import { FakeBridge } from "./fakeBridge";
import { flush, mountApp } from "./page";

function sessions(bridge: FakeBridge) {
  let list = [{ id: "s_a", title: "甲", workdir: "/w", model: "m", createdAt: 1, updatedAt: 5, turnCount: 1 }];
  bridge.methods["session/list"] = () => ({ sessions: list });
  bridge.methods["session/delete"] = (p) => {
    list = list.filter((s) => s.id !== p.sessionId);
    return { deleted: [p.sessionId] };
  };
}

const key = (el: Element, k: string, shiftKey = false) =>
  act(() => void el.dispatchEvent(new KeyboardEvent("keydown", { key: k, shiftKey, bubbles: true, cancelable: true })));

describe("the confirmation dialog", () => {
  it("asks in the page, keeps the focus inside, and Esc or Cancel leave everything as it was", async () => {
    const bridge = new FakeBridge();
    sessions(bridge);
    const { root } = await mountApp(bridge);
    const del = () => root.querySelector<HTMLButtonElement>(`button[aria-label="${T.delete} 甲"]`)!;
    del().focus();
    await act(async () => void del().click());
    const dialog = root.querySelector(".confirm-dialog")!;
    expect(dialog.getAttribute("role")).toBe("alertdialog");
    expect(dialog.textContent).toContain(T.confirmDelete);
    // Cancel takes the focus first, and Tab goes round the two buttons only.
    expect(document.activeElement?.textContent).toBe(T.cancel);
    await key(dialog, "Tab");
    expect(document.activeElement?.textContent).toBe(T.delete);
    await key(dialog, "Tab");
    expect(document.activeElement?.textContent).toBe(T.cancel);
    await key(dialog, "Tab", true);
    expect(document.activeElement?.textContent).toBe(T.delete);
    await key(dialog, "Escape");
    await flush();
    expect(root.querySelector(".confirm-dialog")).toBeNull();
    expect(bridge.rpcCalls("session/delete")).toEqual([]);
    // Back where the user was.
    expect(document.activeElement).toBe(del());
    await act(async () => void del().click());
    await act(async () => void root.querySelector<HTMLButtonElement>(".confirm-dialog button")!.click());
    await flush();
    expect(bridge.rpcCalls("session/delete")).toEqual([]);
    // A click beside the dialog is a no as well.
    await act(async () => void del().click());
    await act(async () => void root.querySelector<HTMLElement>(".dialog-backdrop")!.click());
    await flush();
    expect(root.querySelector(".confirm-dialog")).toBeNull();
    expect(bridge.rpcCalls("session/delete")).toEqual([]);
    render(null, root);
  });

  it("deletes once confirmed and gives the focus to the page, not to nothing", async () => {
    const bridge = new FakeBridge();
    sessions(bridge);
    const { root } = await mountApp(bridge);
    const del = root.querySelector<HTMLButtonElement>(`button[aria-label="${T.delete} 甲"]`)!;
    del.focus();
    await act(async () => void del.click());
    await act(async () => void root.querySelectorAll<HTMLButtonElement>(".confirm-dialog button")[1]!.click());
    await flush();
    expect(bridge.rpcCalls("session/delete")[0]!.params).toEqual({ sessionId: "s_a" });
    expect(root.querySelector(`button[aria-label="${T.delete} 甲"]`)).toBeNull();
    expect(document.activeElement).not.toBe(document.body);
    render(null, root);
  });
});

describe("a session row that goes away with the focus in it", () => {
  it("hands the focus to the row in its place, then to New session once none is left", async () => {
    const bridge = new FakeBridge();
    let list = ["甲", "乙"].map((title, i) => ({ id: `s_${i}`, title, workdir: "/w", model: "m", createdAt: 1, updatedAt: 5 - i, turnCount: 1 }));
    bridge.methods["session/list"] = (p) => ({ sessions: p?.archived ? [] : list });
    bridge.methods["session/archive"] = (p) => {
      list = list.filter((s) => s.id !== p.sessionId);
      return { sessions: [p.sessionId] };
    };
    const { root } = await mountApp(bridge);
    for (const title of ["甲", "乙"]) {
      const archive = root.querySelector<HTMLButtonElement>(`button[aria-label="${T.archive} ${title}"]`)!;
      archive.focus();
      await act(async () => void archive.click());
      await flush();
      expect(root.querySelector(`button[aria-label="${T.archive} ${title}"]`)).toBeNull();
      expect(document.activeElement).not.toBe(document.body);
    }
    expect(document.activeElement?.textContent).toContain(T.newSession);
    render(null, root);
  });
});
