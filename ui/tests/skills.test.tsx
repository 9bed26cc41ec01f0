import { render } from "preact";
import { act } from "preact/test-utils";
import type { Skill } from "../src/bridge/protocol";
import { T } from "../src/texts";
import { answerDialog, flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const skill = (over: Partial<Skill>): Skill => ({
  id: "notes", dirName: "notes", dir: "/home/u/.agents/skills/notes", name: "notes", description: "Take notes.",
  enabled: true, source: "通用", writable: true, ...over,
});

async function mount(bridge: FakeBridge) {
  const { app, root } = await mountApp(bridge);
  await act(() => void (app.view.value = "skills"));
  await flush();
  return { app, root };
}

describe("skills", () => {
  it("lists skills by their folder, switches one off and deletes an own one", async () => {
    const bridge = new FakeBridge();
    let list = [skill({}), skill({ id: "/home/u/.claude/skills/pdf", name: "pdf", source: "Claude Code", writable: false })];
    bridge.methods["skills/list"] = () => list;
    bridge.methods["skills/toggle"] = (p: { id: string; enabled: boolean }) =>
      (list = list.map((s) => (s.id === p.id ? { ...s, enabled: p.enabled } : s)));
    bridge.methods["skills/remove"] = (p: { id: string }) => (list = list.filter((s) => s.id !== p.id));
    const { root } = await mount(bridge);
    const groups = Array.from(root.querySelectorAll(".skill-group h2")).map((h) => h.textContent);
    expect(groups).toEqual(["通用", "Claude Code"]);
    // Only the application's own skills can be deleted here.
    expect(root.querySelector(`button[aria-label="${T.skillRemove} pdf"]`)).toBeNull();
    const toggle = root.querySelector<HTMLInputElement>(`input[aria-label="${T.skillEnabled} notes"]`)!;
    await act(async () => {
      toggle.checked = false;
      toggle.dispatchEvent(new Event("change"));
    });
    await flush();
    const sent = bridge.calls.find((c) => c.command === "desktop_rpc" && c.args["method"] === "skills/toggle")!;
    expect(sent.args["params"]).toMatchObject({ id: "notes", enabled: false });
    expect(root.querySelector<HTMLInputElement>(`input[aria-label="${T.skillEnabled} notes"]`)!.checked).toBe(false);
    await act(async () => root.querySelector<HTMLButtonElement>(`button[aria-label="${T.skillRemove} notes"]`)!.click());
    await answerDialog(root);
    await flush();
    expect(root.querySelectorAll(".skill").length).toBe(1);
    render(null, root);
  });

  it("shows a skill made elsewhere once the user is back in the window or a turn has ended", async () => {
    const bridge = new FakeBridge();
    let list = [skill({})];
    bridge.methods["skills/list"] = () => list;
    const { app, root } = await mount(bridge);
    const names = () => Array.from(root.querySelectorAll(".skill strong")).map((s) => s.textContent);
    expect(names()).toEqual(["notes"]);
    // Made in the file manager the folder button opened; the window gets the focus back.
    list = [...list, skill({ id: "pdf", dirName: "pdf", name: "pdf" })];
    await act(() => void window.dispatchEvent(new Event("focus")));
    await flush();
    expect(names()).toEqual(["notes", "pdf"]);
    // Made by the agent during a turn: shown once the turn ends.
    await act(() => void (app.running.value = { s1: "t1" }));
    list = [...list, skill({ id: "todo", dirName: "todo", name: "todo" })];
    await act(() => void (app.running.value = {}));
    await flush();
    expect(names()).toEqual(["notes", "pdf", "todo"]);
    render(null, root);
  });

  it("shows the server's refusal and opens the skills folder", async () => {
    const bridge = new FakeBridge();
    bridge.methods["skills/list"] = () => {
      throw new Error("技能启停配置格式无效");
    };
    bridge.commands["desktop_open_skills"] = () => "/home/u/.agents/skills";
    const { root, app } = await mount(bridge);
    expect(root.querySelector(".skills [role=alert]")!.textContent).toBe("技能启停配置格式无效");
    const open = Array.from(root.querySelectorAll("button")).find((b) => b.textContent === T.skillsOpenFolder)!;
    await act(async () => open.click());
    await flush();
    expect(app.toasts.value.map((t) => t.text)).toContain(T.skillFolderOpened("/home/u/.agents/skills"));
    render(null, root);
  });
});
