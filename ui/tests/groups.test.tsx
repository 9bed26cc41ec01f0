// Making groups and projects and filing sessions into them, against a stand-in for the
// desktop's session groups written from how they are specified: "create" appends a group,
// "saveProject" a project (or replaces the record with its id), "rename" renames, "remove"
// drops the record and its sessions' assignments, "assign" files a session (null takes it
// out) and fails with "分组不存在" for an id no record has; every answer is the whole content.
import { render } from "preact";
import { act } from "preact/test-utils";
import type { GroupRecord, SessionGroups } from "../src/bridge/protocol";
import { T } from "../src/texts";
import { answerDialog, button, flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

function serveGroups(bridge: FakeBridge) {
  const content: SessionGroups = { groups: [], assignments: {}, collapsed: {}, seenAt: {} };
  let n = 0;
  bridge.commands["desktop_groups"] = (args) => {
    const r = args["request"] as Record<string, unknown> | null | undefined;
    if (!r) return structuredClone(content);
    const name = typeof r["name"] === "string" ? (r["name"] as string).trim() : "";
    switch (r["action"]) {
      case "create":
        content.groups.push({ id: `g_${++n}`, name });
        break;
      case "saveProject": {
        const dirs = Array.from(new Set((r["directories"] as string[]).map((d) => d.trim()).filter(Boolean)));
        if (dirs.some((d) => !d.startsWith("/"))) throw new Error("项目目录必须使用绝对路径");
        const id = typeof r["id"] === "string" ? (r["id"] as string) : `p_${++n}`;
        const record: GroupRecord = { id, name, directories: dirs };
        const at = content.groups.findIndex((g) => g.id === id);
        if (at >= 0) content.groups[at] = record;
        else content.groups.push(record);
        break;
      }
      case "rename": {
        const g = content.groups.find((x) => x.id === r["groupId"]);
        if (g && name) g.name = name;
        break;
      }
      case "remove":
        content.groups = content.groups.filter((g) => g.id !== r["groupId"]);
        for (const [s, g] of Object.entries(content.assignments)) if (g === r["groupId"]) delete content.assignments[s];
        break;
      case "assign":
        if (r["groupId"] === null) delete content.assignments[r["sessionId"] as string];
        else if (!content.groups.some((g) => g.id === r["groupId"])) throw new Error("分组不存在");
        else content.assignments[r["sessionId"] as string] = r["groupId"] as string;
        break;
      default:
        throw new Error("未知分组操作");
    }
    return structuredClone(content);
  };
  return content;
}

async function mount() {
  const bridge = new FakeBridge();
  const now = Date.now();
  bridge.methods["session/list"] = () => ({
    sessions: [{ id: "s_a", title: "写周报", workdir: "/w", model: "m", createdAt: now, updatedAt: now, turnCount: 1 }],
  });
  const content = serveGroups(bridge);
  const { app, root } = await mountApp(bridge);
  await flush();
  return { bridge, app, root, content };
}

async function typeInto(el: HTMLInputElement, value: string) {
  await act(() => {
    el.value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const requests = (bridge: FakeBridge) => bridge.calls.filter((c) => c.command === "desktop_groups" && c.args["request"]).map((c) => c.args["request"]);
const sections = (root: Element) => Array.from(root.querySelectorAll(".session-section .section-name")).map((e) => e.textContent);

describe("session groups and projects", () => {
  it("makes a group and files a session into it, and out again", async () => {
    const { bridge, root, content } = await mount();
    await act(async () => button(root, T.newGroup).click());
    const dialog = root.querySelector<HTMLFormElement>(".group-dialog")!;
    await typeInto(dialog.querySelector<HTMLInputElement>("[name=name]")!, "  工作  ");
    await act(async () => void dialog.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await flush();
    expect(root.querySelector(".group-dialog")).toBeNull();
    expect(requests(bridge)).toEqual([{ action: "create", name: "  工作  " }]);
    expect(sections(root)).toEqual(["工作", T.today]);

    await act(async () => root.querySelector<HTMLButtonElement>(`button[aria-label="${T.moveToGroup} 写周报"]`)!.click());
    const item = Array.from(root.querySelectorAll<HTMLButtonElement>(".menu [role=menuitemradio]")).find((b) => b.textContent!.includes("工作"))!;
    await act(async () => item.click());
    await flush();
    expect(content.assignments).toEqual({ s_a: "g_1" });
    expect(root.querySelector(".session-section.group .session-title")!.textContent).toBe("写周报");

    await act(async () => root.querySelector<HTMLButtonElement>(`button[aria-label="${T.moveToGroup} 写周报"]`)!.click());
    await act(async () => Array.from(root.querySelectorAll<HTMLButtonElement>(".menu [role=menuitemradio]")).find((b) => b.textContent === T.noGroup)!.click());
    await flush();
    expect(content.assignments).toEqual({});
    expect(root.querySelector(".session-section.group .session-title")).toBeNull();
    render(null, root);
  });

  it("makes a project with its folders, edits them, renames and removes it", async () => {
    const { bridge, root, content } = await mount();
    bridge.commands["desktop_pick_directory"] = () => "/srv/picked";
    await act(async () => button(root, T.newProject).click());
    let dialog = root.querySelector<HTMLFormElement>(".group-dialog")!;
    await typeInto(dialog.querySelector<HTMLInputElement>("[name=name]")!, "网站");
    await typeInto(dialog.querySelector<HTMLInputElement>("[name=folder]")!, "/srv/site");
    await act(async () => button(dialog, T.addFolder).click());
    await act(async () => button(dialog, T.pickFolder).click());
    await flush();
    expect(Array.from(dialog.querySelectorAll(".project-folders code")).map((c) => c.textContent)).toEqual(["/srv/site", "/srv/picked"]);
    await act(async () => void dialog.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await flush();
    expect(requests(bridge).at(-1)).toEqual({ action: "saveProject", id: null, name: "网站", directories: ["/srv/site", "/srv/picked"] });
    expect(root.querySelector(".session-section.project .section-name")!.textContent).toBe("网站");

    // A relative folder is refused by the desktop; the dialog stays open with the refusal shown.
    await act(async () => root.querySelector<HTMLButtonElement>(`button[aria-label="${T.editProject} 网站"]`)!.click());
    dialog = root.querySelector<HTMLFormElement>(".group-dialog")!;
    await typeInto(dialog.querySelector<HTMLInputElement>("[name=folder]")!, "relative/dir");
    await act(async () => void dialog.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await flush();
    expect(root.querySelector(".group-dialog")).not.toBeNull();
    expect(requests(bridge).at(-1)).toMatchObject({ action: "saveProject", id: "p_1", directories: ["/srv/site", "/srv/picked", "relative/dir"] });
    await act(async () => button(root.querySelector(".group-dialog")!, T.cancel).click());

    await act(async () => root.querySelector<HTMLButtonElement>(`button[aria-label="${T.rename} 网站"]`)!.click());
    const rename = root.querySelector<HTMLInputElement>(`.section-head input[aria-label="${T.rename} 网站"]`)!;
    await typeInto(rename, "官网");
    await act(async () => void rename.form!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await flush();
    expect(content.groups.map((g) => g.name)).toEqual(["官网"]);
    await act(async () => root.querySelector<HTMLButtonElement>(`button[aria-label="${T.removeProject} 官网"]`)!.click());
    expect(root.querySelector(".confirm-dialog")!.textContent).toContain(T.confirmRemoveProject("官网"));
    await answerDialog(root);
    await flush();
    expect(content.groups).toEqual([]);
    expect(sections(root)).toEqual([T.today]);
    render(null, root);
  });
});
