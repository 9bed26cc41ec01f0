/// <reference types="vite/client" />
// The views send no request themselves: they call the state module (state/app.ts and
// state/requests.ts), which alone names the wire methods.
import { AgentClient } from "../src/bridge/client";
import { AppState } from "../src/state/app";
import { FakeBridge, manualFrames } from "./fakeBridge";

// Every view's source, as text.
const views = import.meta.glob("../src/views/*.{ts,tsx}", { query: "?raw", import: "default", eager: true }) as Record<string, string>;

test("no view calls rpc directly", () => {
  expect(Object.keys(views).length).toBeGreaterThan(0);
  const direct = Object.entries(views).flatMap(([file, source]) =>
    source.split("\n").flatMap((line, i) => (/\.rpc\(/.test(line) ? [`${file}:${i + 1}`] : [])));
  expect(direct).toEqual([]);
});

test("a view's request reaches the bridge as the method with its params", async () => {
  const bridge = new FakeBridge();
  bridge.methods["skills/list"] = () => ({ skills: [] });
  const app = new AppState(new AgentClient(bridge), manualFrames().scheduler);
  await app.requests.skillsList({ sessionId: "s_1" });
  expect(bridge.rpcCalls("skills/list")).toEqual([{ method: "skills/list", params: { sessionId: "s_1" } }]);
});
