import { render } from "preact";
import { act } from "preact/test-utils";
import { T } from "../src/texts";
import { recorder } from "../src/audio/recorder";
import { DICTATION_RATE, MAX_SAMPLES, MAX_UPLOAD, downmix, encodeWav, resample } from "../src/audio/wav";
import { flush, mountApp, settle } from "./page";
import { FakeBridge } from "./fakeBridge";

describe("WAV encoding", () => {
  it("writes a 16-bit mono PCM file the desktop can validate", () => {
    const wav = encodeWav(new Float32Array([0, 1, -1, 0.5, 2, -2]), DICTATION_RATE);
    const v = new DataView(wav.buffer);
    const ascii = (at: number, n: number) => String.fromCharCode(...wav.slice(at, at + n));
    expect(wav.length).toBe(44 + 12);
    expect([ascii(0, 4), ascii(8, 4), ascii(12, 4), ascii(36, 4)]).toEqual(["RIFF", "WAVE", "fmt ", "data"]);
    expect(v.getUint32(4, true)).toBe(wav.length - 8);
    expect([v.getUint16(20, true), v.getUint16(22, true), v.getUint32(24, true), v.getUint32(28, true), v.getUint16(32, true), v.getUint16(34, true)]).toEqual([1, 1, 16000, 32000, 2, 16]);
    expect(v.getUint32(40, true)).toBe(12);
    // Out-of-range samples are clipped, not wrapped.
    expect(Array.from({ length: 6 }, (_, i) => v.getInt16(44 + i * 2, true))).toEqual([0, 32767, -32768, 16384, 32767, -32768]);
  });

  it("downmixes and resamples", () => {
    expect(Array.from(downmix([new Float32Array([1, 0]), new Float32Array([0, 0])]))).toEqual([0.5, 0]);
    const r = resample(new Float32Array(48000).fill(0.25), 48000, DICTATION_RATE);
    expect(r.length).toBe(16000);
    expect(r[100]).toBeCloseTo(0.25);
    expect(resample(new Float32Array(0), 44100, DICTATION_RATE).length).toBe(0);
  });

  it("keeps the longest recording under the upload cap", () => {
    expect(44 + MAX_SAMPLES * 2).toBeLessThanOrEqual(MAX_UPLOAD);
  });
});

const SERVICE = { id: 1, name: "Svc", type: "openai", baseUrl: "", apiKeySet: true, apiKeyOptional: false, apiProtocol: "chat-completions", enabled: true, models: ["m"] };

async function mount(bridge: FakeBridge) {
  // A model service is set up: before one, the form to add it stands where the message box is.
  const listed = bridge.methods["provider/list"]?.({}) as { providers?: unknown[] } | undefined;
  if (!listed?.providers?.length) bridge.methods["provider/list"] = () => ({ providers: [SERVICE] });
  const { app, root } = await mountApp(bridge);
  return { app, root };
}

const mic = (root: Element) => root.querySelector<HTMLButtonElement>("button.mic")!;

describe("dictation in the composer", () => {
  const original = recorder.start;
  afterEach(() => void (recorder.start = original));

  function scripted() {
    const state = { started: 0, stopped: 0, cancelled: 0, onLimit: null as null | (() => void) };
    recorder.start = async (onLimit) => {
      state.started++;
      state.onLimit = onLimit;
      return {
        stop: async () => (state.stopped++, encodeWav(new Float32Array([0.1, -0.1]), DICTATION_RATE)),
        cancel: () => void state.cancelled++,
      };
    };
    return state;
  }

  it("records, sends the WAV bytes and inserts the text at the cursor", async () => {
    const rec = scripted();
    const bridge = new FakeBridge();
    bridge.uploads["desktop_transcribe_voice"] = () => "你好世界";
    const { root } = await mount(bridge);
    const area = root.querySelector<HTMLTextAreaElement>("#composer-text")!;
    await act(() => {
      area.value = "前 后";
      area.dispatchEvent(new Event("input", { bubbles: true }));
      area.selectionStart = area.selectionEnd = 2;
    });
    await act(async () => mic(root).click());
    expect(mic(root).getAttribute("aria-label")).toBe(T.stopDictation);
    expect(root.querySelector(".composer")!.textContent).toContain(T.recording);
    await act(async () => mic(root).click());
    await flush();
    expect(rec.stopped).toBe(1);
    const up = bridge.uploaded[0]!;
    expect(up.command).toBe("desktop_transcribe_voice");
    expect(String.fromCharCode(...up.bytes.slice(0, 4))).toBe("RIFF");
    expect(up.headers).toEqual({});
    expect(area.value).toBe("前 你好世界后");
    expect(mic(root).getAttribute("aria-label")).toBe(T.dictate);
    render(null, root);
  });

  it.each(["未配置听写模型", "语音转写超时", "订阅渠道仅支持对话模型"])("shows the desktop's text %s and keeps the draft", async (msg) => {
    scripted();
    const bridge = new FakeBridge();
    bridge.uploads["desktop_transcribe_voice"] = () => Promise.reject(new Error(msg));
    const { root, app } = await mount(bridge);
    const area = root.querySelector<HTMLTextAreaElement>("#composer-text")!;
    await act(() => {
      area.value = "草稿";
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => mic(root).click());
    await act(async () => mic(root).click());
    await flush();
    expect(app.toasts.value.map((t) => t.text)).toContain(msg);
    expect(area.value).toBe("草稿");
    expect(mic(root).disabled).toBe(false);
    render(null, root);
  });

  it("stops by itself at the size limit", async () => {
    const rec = scripted();
    const bridge = new FakeBridge();
    bridge.uploads["desktop_transcribe_voice"] = () => "好";
    const { root } = await mount(bridge);
    await act(async () => mic(root).click());
    await act(async () => rec.onLimit!());
    await flush();
    expect(rec.stopped).toBe(1);
    expect(root.querySelector<HTMLTextAreaElement>("#composer-text")!.value).toBe("好");
    render(null, root);
  });

  it("says so when the microphone cannot be used", async () => {
    recorder.start = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
    const { root, app } = await mount(new FakeBridge());
    await act(async () => mic(root).click());
    await flush();
    expect(app.toasts.value.map((t) => t.text)).toContain(T.micUnavailable);
    expect(mic(root).getAttribute("aria-pressed")).toBe("false");
    render(null, root);
  });

  it("frees the microphone when the composer goes away", async () => {
    const rec = scripted();
    const { root } = await mount(new FakeBridge());
    await act(async () => mic(root).click());
    render(null, root);
    expect(rec.cancelled).toBe(1);
  });
});

describe("audio attachments", () => {
  // `staged`: how many recordings the desktop has been asked to stage once these are read.
  async function attach(root: Element, bridge: FakeBridge, files: File[], staged: number) {
    const input = root.querySelector<HTMLInputElement>(".composer input[type=file]")!;
    Object.defineProperty(input, "files", { configurable: true, value: files });
    await act(async () => void input.dispatchEvent(new Event("change", { bubbles: true })));
    await settle(() => bridge.calls.filter((c) => c.command === "desktop_stage_audio").length >= staged);
  }

  it("stages a recording as audio and sends its staged name with the message", async () => {
    const bridge = new FakeBridge();
    bridge.methods["session/start"] = () => ({ sessionId: "s_new" });
    bridge.methods["turn/start"] = () => ({ turnId: "t1" });
    let n = 0;
    bridge.commands["desktop_stage_audio"] = () => `${String(++n).repeat(32)}.wav`;
    const { root } = await mount(bridge);
    const wav = encodeWav(new Float32Array([0.5, -0.5]), DICTATION_RATE);
    await attach(root, bridge, [new File([wav], "memo.wav", { type: "audio/wav" })], 1);
    const stage = bridge.calls.find((c) => c.command === "desktop_stage_audio")!.args;
    expect(stage["name"]).toBe("memo.wav");
    expect(Uint8Array.from(atob(stage["data"] as string), (c) => c.charCodeAt(0))).toEqual(wav);
    expect(root.querySelector(".chips")!.textContent).toContain("memo.wav");
    // Two recordings at most per message.
    await attach(root, bridge, [new File([wav], "b.mp3"), new File([wav], "c.m4a")], 2);
    expect(bridge.calls.filter((c) => c.command === "desktop_stage_audio")).toHaveLength(2);
    await act(async () => root.querySelector<HTMLButtonElement>(".composer button[type=submit]")!.click());
    await flush();
    const turn = bridge.rpcCalls("turn/start")[0]!.params;
    expect(turn.audioPaths).toEqual([`${"1".repeat(32)}.wav`, `${"2".repeat(32)}.wav`]);
    render(null, root);
  });

  it("shows the staging refusal and attaches nothing", async () => {
    const bridge = new FakeBridge();
    bridge.commands["desktop_stage_audio"] = () => Promise.reject(new Error("音频内容与文件格式不一致"));
    const { root, app } = await mount(bridge);
    await attach(root, bridge, [new File([new Uint8Array([1, 2, 3])], "clip.mp3")], 1);
    expect(app.toasts.value.map((t) => t.text)).toContain("音频内容与文件格式不一致");
    expect(root.querySelector(".chips")).toBeNull();
    render(null, root);
  });
});
