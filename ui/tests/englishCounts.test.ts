// The English texts that carry a count read right for one as for many: "1 model", "2 models".
import * as chat from "../src/texts/chat";
import * as services from "../src/texts/services";
import * as settings from "../src/texts/settings";

const CASES: [string, (n: number) => string, string, string][] = [
  ["pasted text", (n) => chat.en.pastedText(n), "Pasted text · 1 line", "Pasted text · 2 lines"],
  ["show all of a message", (n) => chat.en.showAllLines(n), "Show all (1 line)", "Show all (2 lines)"],
  ["a file's change", (n) => chat.en.diffOf(n, n), "1 line added, 1 line removed", "2 lines added, 2 lines removed"],
  ["a conversation's versions", (n) => chat.en.versionCount(n), "1 version", "2 versions"],
  ["a channel's retries", (n) => services.en.channelAttempts(n), "1 retry", "2 retries"],
  ["a plugin's contents", (n) => services.en.pluginCounts(n, n), "1 skill · 1 MCP server", "2 skills · 2 MCP servers"],
  ["a service's connection test", (n) => settings.en.testPassed(n), "Connection works: the service offers 1 model", "Connection works: the service offers 2 models"],
  ["fetched models", (n) => settings.en.modelsFetched(n), "Fetched 1 model; delete the ones you do not need", "Fetched 2 models; delete the ones you do not need"],
  ["a usage period", (n) => settings.en.days(n), "Last 1 day", "Last 2 days"],
  ["an MCP server's tools", (n) => settings.en.mcpTools(n), "1 tool", "2 tools"],
  ["a search engine's test", (n) => settings.en.searchTestOk(n), "Test passed: 1 result", "Test passed: 2 results"],
];

describe("English counts", () => {
  it.each(CASES)("%s", (_, text, one, many) => {
    expect(text(1)).toBe(one);
    expect(text(2)).toBe(many);
  });
});
