import { render } from "preact";
import { act } from "preact/test-utils";
import { AgentClient } from "../src/bridge/client";
import { AppState } from "../src/state/app";
import { TranscriptModel, frameScheduler } from "../src/state/transcript";
import type { TranscriptItem } from "../src/bridge/protocol";
import { App } from "../src/views/App";
import { renderStats } from "../src/views/context";
import { mountApp } from "./page";
import { FakeBridge, manualFrames } from "./fakeBridge";

const SID = "s_1";

async function setup() {
  const bridge = new FakeBridge();
  bridge.methods["session/list"] = () => ({
    sessions: [{ id: SID, title: "流式", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 0 }],
  });
  bridge.methods["turn/start"] = () => ({ turnId: "t_1" });
  const frames = manualFrames();
  const app = new AppState(new AgentClient(bridge), frames.scheduler);
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(<App app={app} />, root);
    await app.init();
    await app.openSession(SID);
  });
  return { bridge, frames, app, root };
}

describe("streaming into the transcript", () => {
  it("applies 10,000 deltas incrementally without re-rendering the transcript per delta", async () => {
    const { bridge, frames, app, root } = await setup();
    const t0 = performance.now();
    await act(async () => {
      await app.send("你好");
    });
    expect(bridge.rpcCalls("turn/start")[0]!.params).toMatchObject({ sessionId: SID, text: "你好" });
    await act(() => {
      bridge.notify("turn/started", { sessionId: SID, turnId: "t_1" });
      bridge.notify("item/started", { sessionId: SID, turnId: "t_1", item: { id: "msg_1", kind: "agentMessage", at: 1 } });
      bridge.notify("item/delta", { sessionId: SID, turnId: "t_1", itemId: "msg_1", delta: "d0 " });
      frames.frame();
    });
    const firstDelta = performance.now() - t0;
    expect(root.querySelector(".msg.agent")!.textContent).toContain("d0");

    const transcriptBefore = renderStats.transcript;
    const rowsBefore = renderStats.rows;
    const frameTimes: number[] = [];
    let expected = "d0 ";
    // 100 deltas per second at 60 frames per second: about two deltas per frame.
    for (let i = 1; i < 10000; i++) {
      const piece = i % 40 === 0 ? `d${i}\n\n` : `d${i} `;
      expected += piece;
      bridge.notify("item/delta", { sessionId: SID, turnId: "t_1", itemId: "msg_1", delta: piece });
      if (i % 2 === 0 && i >= 9000) {
        const f0 = performance.now();
        await act(() => void frames.frame());
        frameTimes.push(performance.now() - f0);
      } else if (i % 50 === 0) {
        await act(() => void frames.frame());
      }
    }
    await act(() => void frames.frame());
    const rowRenders = renderStats.rows - rowsBefore;
    expect(renderStats.transcript - transcriptBefore).toBe(0);
    expect(rowRenders).toBeGreaterThan(100);
    expect(rowRenders).toBeLessThan(1000);
    const md = root.querySelector(".msg.agent .md")!;
    expect(md.textContent!.replace(/\s+/g, " ").trim()).toBe(expected.replace(/\s+/g, " ").trim());

    frameTimes.sort((a, b) => a - b);
    console.log(
      `[figure] turn/start to first delta on screen: ${firstDelta.toFixed(2)} ms; ` +
        `frame time while streaming (~100 deltas/s, 2 per frame, answer ~60 KB): ` +
        `median ${frameTimes[frameTimes.length >> 1]!.toFixed(2)} ms, p95 ${frameTimes[Math.floor(frameTimes.length * 0.95)]!.toFixed(2)} ms; ` +
        `row renders for 10,000 deltas: ${rowRenders}`,
    );

    await act(() => {
      bridge.notify("item/completed", { sessionId: SID, turnId: "t_1", item: { id: "msg_1", kind: "agentMessage", text: "最终文本" } });
      bridge.notify("turn/completed", { sessionId: SID, turnId: "t_1" });
    });
    expect(root.querySelector(".msg.agent .md")!.textContent!.trim()).toBe("最终文本");
    expect(root.querySelector(".stop")).toBeNull();
    render(null, root);
  });

  it("opens a 10,000-item transcript with only the first screen in the DOM", async () => {
    const bridge = new FakeBridge();
    const items = Array.from({ length: 10000 }, (_, i) =>
      i % 2 === 0
        ? { id: `u${i}`, kind: "userMessage", text: `问题 ${i}`, at: i }
        : { id: `a${i}`, kind: "agentMessage", text: `**回答** ${i}\n\n\`\`\`js\nconst x = ${i};\n\`\`\``, at: i },
    );
    bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: "长", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 5000 }] });
    bridge.methods["session/history"] = () => ({ items });
    const { app, root } = await mountApp(bridge);
    const t0 = performance.now();
    await act(async () => {
      await app.openSession(SID);
    });
    const opened = performance.now() - t0;
    const rows = root.querySelectorAll(".vrow");
    expect(rows.length).toBeGreaterThan(0);
    expect(rows.length).toBeLessThan(60);
    expect(rows[rows.length - 1]!.textContent).toContain("回答 9999");
    console.log(`[figure] opening a 10,000-item transcript (jsdom, history answer to first screen): ${opened.toFixed(1)} ms, ${rows.length} rows in the DOM`);
    render(null, root);
  });
});

describe("a turn that ends before its reply arrives", () => {
  it("is not left running: the stop button goes and the next message starts a turn", async () => {
    const { bridge, app, root } = await setup();
    // The shell delivers events and replies on separate paths: a short turn's whole life can
    // reach the page before turn/start's reply does.
    bridge.methods["turn/start"] = () => {
      bridge.notify("turn/started", { sessionId: SID, turnId: "t_1" });
      bridge.notify("turn/completed", { sessionId: SID, turnId: "t_1" });
      return { turnId: "t_1" };
    };
    await act(async () => {
      await app.send("快");
    });
    expect(app.currentRunning.value).toBeNull();
    expect(root.querySelector(".composer .stop")).toBeNull();
    bridge.methods["turn/start"] = () => ({ turnId: "t_2" });
    await act(async () => {
      await app.send("再来");
    });
    expect(bridge.rpcCalls("turn/start")[1]!.params).not.toHaveProperty("mode");
    expect(app.currentRunning.value).toBe("t_2");
  });
});

describe("a very long streamed answer", () => {
  afterEach(() => void vi.useRealTimers());

  it("is copied a bounded number of times however often its pieces come", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance", "Date"] });
    const model = new TranscriptModel(frameScheduler);
    model.start({ id: "msg_1", kind: "agentMessage", at: 1 } as TranscriptItem);
    const item = model.get("msg_1")!;
    // Every update joins the text anew: what the page copies is the text's length at each one.
    let copied = 0;
    let updates = 0;
    const stop = item.subscribe((live) => {
      copied += ((live.item as { text?: string }).text ?? "").length;
      updates++;
    });
    // 2 MiB in pieces of 64 characters, one every millisecond: a fast model, a long answer.
    const piece = "x".repeat(63) + "\n";
    const pieces = (2 << 20) / piece.length;
    for (let i = 0; i < pieces; i++) {
      model.delta("msg_1", piece);
      vi.advanceTimersByTime(1);
    }
    vi.advanceTimersByTime(5_000);
    stop();
    const text = (item.value.item as { text?: string }).text ?? "";
    expect(text.length).toBe(2 << 20);
    // Short texts still change on every frame.
    expect(updates).toBeGreaterThan(60);
    // On every frame it would be copied about frames / 2 times over (here some 900).
    expect(copied / text.length).toBeLessThan(40);
  });
});
