import { render } from "preact";
import { act } from "preact/test-utils";
import { AgentClient } from "../src/bridge/client";
import { AppState } from "../src/state/app";
import { App } from "../src/views/App";
import { T } from "../src/texts";
import { FakeBridge, manualFrames } from "./fakeBridge";

async function flush() {
  for (let i = 0; i < 4; i++) await act(async () => void (await new Promise((r) => setTimeout(r, 0))));
}

const PNG = "data:image/png;base64,iVBORw0KGgo=";
const MP3 = "data:audio/mpeg;base64,SUQzBA==";

describe("generated media in the transcript", () => {
  it("shows a generated picture and a speech player read from the workspace", async () => {
    const SID = "s_1";
    const bridge = new FakeBridge();
    bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: "画图", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
    const asked: Record<string, unknown>[] = [];
    bridge.methods["files/media"] = (p: Record<string, unknown>) => {
      asked.push(p);
      if (String(p.path).endsWith(".png")) return { kind: "image", dataUrl: PNG };
      if (String(p.path).endsWith(".mp3")) return { kind: "audio", dataUrl: MP3 };
      throw new Error("找不到工作区文件");
    };
    const app = new AppState(new AgentClient(bridge), manualFrames().scheduler);
    const root = document.createElement("div");
    document.body.appendChild(root);
    await act(async () => {
      render(<App app={app} />, root);
      await app.init();
      await app.openSession(SID);
    });
    const done = async (id: string, toolName: string, artifacts: string[], toolFailed = false) => {
      const item = { id, kind: "toolCall", toolName, toolArgs: "{}", startedAt: 1 };
      await act(() => bridge.notify("item/started", { sessionId: SID, turnId: "t_1", item }));
      await act(() =>
        bridge.notify("item/completed", { sessionId: SID, turnId: "t_1", item: { ...item, toolResult: "ok", toolFailed, artifacts, completedAt: 2 } }),
      );
      await flush();
    };
    await done("tool_1", "generate_image", ["generated/image-1.png"]);
    await done("tool_2", "speak", ["generated/speech-1.mp3"]);
    await done("tool_3", "speak", ["generated/gone.mp3.wav"]);
    await done("tool_4", "write_file", ["notes/a.png"]);
    await done("tool_5", "generate_image", ["generated/x.png"], true);

    const img = root.querySelector<HTMLImageElement>(".generated-media img.generated")!;
    expect(img.getAttribute("src")).toBe(PNG);
    expect(img.getAttribute("alt")).toBe(T.generatedImageAlt("generated/image-1.png"));
    const players = root.querySelectorAll<HTMLAudioElement>(".generated-media audio.generated");
    expect(players.length).toBe(1);
    expect(players[0]!.getAttribute("src")).toBe(MP3);
    expect(players[0]!.hasAttribute("controls")).toBe(true);
    // Only the media tools' own successful results are read back.
    expect(asked.map((p) => p.path)).toEqual(["generated/image-1.png", "generated/speech-1.mp3", "generated/gone.mp3.wav"]);
    expect(asked.every((p) => p.sessionId === SID)).toBe(true);
  });
});

describe("media models in the preferences", () => {
  it("saves a role as a service and a model, and leaves an emptied role out", async () => {
    const bridge = new FakeBridge();
    bridge.methods["provider/list"] = () => ({
      providers: [
        { id: 3, name: "OpenAI", type: "openai", baseUrl: "", apiKeySet: true, apiKeyOptional: false, apiProtocol: "responses", enabled: true, models: ["gpt-image-1", "tts-1"] },
      ],
    });
    let settings: Record<string, unknown> = { profile: "on-write", language: "en", roles: { stt: { providerId: 3, model: "whisper-1" } } };
    const patches: Record<string, unknown>[] = [];
    bridge.commands["desktop_preferences"] = (p: Record<string, unknown>) => {
      if (p.patch) {
        patches.push(p.patch as Record<string, unknown>);
        settings = { ...settings, ...(p.patch as Record<string, unknown>) };
      }
      return settings;
    };
    const app = new AppState(new AgentClient(bridge), manualFrames().scheduler);
    const root = document.createElement("div");
    document.body.appendChild(root);
    await act(async () => {
      render(<App app={app} />, root);
      await app.init();
    });
    await act(() => void (app.view.value = "preferences"));
    await flush();
    const select = root.querySelector<HTMLSelectElement>(`select[aria-label="${T.mediaRoleImage}"]`)!;
    await act(() => {
      select.value = "3";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await flush();
    expect(patches).toEqual([]);  // a service without a model is not a role yet
    const model = root.querySelector<HTMLInputElement>(`input[aria-label="${T.mediaRoleModel(T.mediaRoleImage)}"]`)!;
    await act(() => {
      model.value = " gpt-image-1 ";
      model.dispatchEvent(new Event("input", { bubbles: true }));
      model.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await flush();
    expect(patches.at(-1)).toEqual({ roles: { image: { providerId: 3, model: "gpt-image-1" }, stt: { providerId: 3, model: "whisper-1" } } });

    const stt = root.querySelector<HTMLSelectElement>(`select[aria-label="${T.mediaRoleStt}"]`)!;
    expect(stt.value).toBe("3");
    await act(() => {
      stt.value = "";
      stt.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await flush();
    expect(patches.at(-1)).toEqual({ roles: { image: { providerId: 3, model: "gpt-image-1" } } });
  });
});
