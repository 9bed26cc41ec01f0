// The user turn of a scheduled run and of a sub-agent: the prompt the server wrote around the
// task is read back to what the user set up, which the transcript shows, the whole prompt
// folded below it; any other message is shown as it was written.
import { render } from "preact";
import type { SessionSummary } from "../src/bridge/protocol";
import { AGENT_MAIL, NO_STOP_CONDITION, SCHEDULE_FOLLOWUP, SCHEDULE_HEAD, SUB_AGENT_TASK, internalPrompt } from "../src/state/prompts";
import { T, followLanguageSetting } from "../src/texts";
import { flush, mountApp } from "./page";
import { FakeBridge } from "./fakeBridge";
import { serverConstants } from "./serverConstants";

/** The server's way of filling a template: each "{}" in turn. */
const fill = (template: string, ...values: string[]) => values.reduce((t, v) => t.replace("{}", () => v), template);
const mail = (list: unknown) => `${AGENT_MAIL}\n<agent_messages>\n${JSON.stringify(list)}\n</agent_messages>`;

const cron = `${fill(SCHEDULE_HEAD, JSON.stringify("早报 \"每日\""), "t_7f3a", "run_91c0")}\n\n总结今天的新闻`;
const followup =
  `${fill(SCHEDULE_HEAD, JSON.stringify("盯价格"), "t_1", "run_2")}\n\n查一下机票价格\n\nPrevious result: 也可以写在任务里` +
  fill(SCHEDULE_FOLLOWUP, JSON.stringify("上次 ¥1200\n第二行"), JSON.stringify("低于 ¥1000"), JSON.stringify("t_1"), JSON.stringify("run_2"));
const firstFollowup = `${fill(SCHEDULE_HEAD, JSON.stringify("盯价格"), "t_1", "run_1")}\n\n查一下机票价格` +
  fill(SCHEDULE_FOLLOWUP, "null", JSON.stringify(NO_STOP_CONDITION), JSON.stringify("t_1"), JSON.stringify("run_1"));
const subAgent = fill(SUB_AGENT_TASK, "/root/scout", "/root", "找出仓库里所有的 TODO\n\n按文件列出");

describe("prompts the server wrote around what the user set up", () => {
  it("copies the server's templates exactly", () => {
    for (const template of [SCHEDULE_HEAD, SCHEDULE_FOLLOWUP, NO_STOP_CONDITION, SUB_AGENT_TASK, AGENT_MAIL]) expect(serverConstants.has(template)).toBe(true);
  });

  it.each([
    ["a scheduled run", cron, { kind: "schedule", name: "早报 \"每日\"", task: "总结今天的新闻", stopWhen: "" }],
    ["a follow-up run, its task quoting the follow-up's words", followup,
      { kind: "schedule", name: "盯价格", task: "查一下机票价格\n\nPrevious result: 也可以写在任务里", stopWhen: "低于 ¥1000" }],
    ["a first follow-up run without a stop condition", firstFollowup, { kind: "schedule", name: "盯价格", task: "查一下机票价格", stopWhen: "" }],
    ["a sub-agent's job", subAgent, { kind: "subAgent", parent: "/root", task: "找出仓库里所有的 TODO\n\n按文件列出" }],
    ["other agents' messages", mail([{ from: "/root", type: "followup", text: "再查一遍" }, { from: "/root/b", type: "message", text: "好了" }]),
      { kind: "agentMail", messages: [{ from: "/root", text: "再查一遍" }, { from: "/root/b", text: "好了" }] }],
  ])("reads back %s", (_name, text, expected) => {
    expect(internalPrompt(text)).toEqual(expected);
  });

  it.each([
    ["a message of the user's", "总结今天的新闻"],
    ["the user typing the run's words", "(Scheduled check of my server, please)"],
    ["a head whose name is not JSON", `${fill(SCHEDULE_HEAD, "早报", "t_1", "run_1")}\n\n任务`],
    ["the sub-agent's words alone", "You are sub-agent /root/x."],
    ["messages that are not a list of messages", mail({ from: "/root" })],
  ])("leaves %s as it was", (_name, text) => {
    expect(internalPrompt(text)).toBeNull();
  });

  it.each([
    ["zh-CN", cron, () => T.scheduledRunOf("早报 \"每日\""), "总结今天的新闻"],
    ["en", subAgent, () => T.delegatedBy(T.mainAgent), "找出仓库里所有的 TODO\n\n按文件列出"],
  ] as const)("shows in %s what the user set up, with the whole prompt folded", async (language, text, head, shown) => {
    const bridge = new FakeBridge();
    const s: SessionSummary = { id: "s_1", title: "t", workdir: "/w", model: "m", createdAt: 1, updatedAt: 2, turnCount: 1 };
    bridge.methods["session/list"] = () => ({ sessions: [s] });
    bridge.methods["session/history"] = () => ({ items: [{ id: "u1", kind: "userMessage", text }, { id: "a1", kind: "agentMessage", text: "好的" }] });
    bridge.methods["session/context"] = () => null;
    bridge.commands["desktop_preferences"] = () => ({ profile: "on-write", sandboxCommands: true, language });
    const { root } = await mountApp(bridge, "s_1");
    await flush(4);
    followLanguageSetting(language);
    await flush();
    const row = root.querySelector(".msg.user")!;
    expect(row.querySelector(".set-up-head")!.textContent).toBe(head());
    expect(row.querySelector(".bubble")!.textContent).toBe(shown);
    const full = row.querySelector<HTMLDetailsElement>("details.set-up-full")!;
    expect(full.open).toBe(false);
    expect(full.querySelector("pre")!.textContent).toBe(text);
    // Nothing of the server's wording is shown outside the fold.
    const outside = row.cloneNode(true) as Element;
    outside.querySelector("details.set-up-full pre")!.remove();
    expect(outside.textContent).not.toMatch(/task ID|run ID|You are sub-agent/);
    expect(row.textContent).toContain(T.promptAgentRead);
    render(null, root);
  });
});
