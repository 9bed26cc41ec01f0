// A tool item names its tool whether it was seen live or read back from the history, where the
// server adds a one-line summary of the call beside it.
import { render } from "preact";
import { act } from "preact/test-utils";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";

const SID = "s_1";

describe("a tool item's title", () => {
  it("keeps the tool's name next to the summary the history gives", async () => {
    const bridge = new FakeBridge();
    bridge.methods["session/list"] = () => ({ sessions: [{ id: SID, title: "读文件", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 }] });
    bridge.methods["session/history"] = () => ({
      items: [
        { id: "u1", kind: "userMessage", text: "读一下" },
        { id: "t1", kind: "toolCall", callId: "c1", toolName: "read_file", toolArgs: { path: "notes.txt" }, toolResult: "内容", summary: "notes.txt", durationMs: 3 },
        { id: "t2", kind: "toolCall", callId: "c2", toolName: "current_time", toolArgs: {}, toolResult: "12:00", durationMs: 1 },
      ],
    });
    const { root } = await mountApp(bridge, SID);
    await flush();
    const titles = [...root.querySelectorAll(".fold.tool > summary")].map((s) => [s.querySelector(".tool-name")?.textContent, s.querySelector(".tool-summary")?.textContent ?? null]);
    expect(titles).toEqual([["read_file", "notes.txt"], ["current_time", null]]);
    render(null, root);
  });
});
