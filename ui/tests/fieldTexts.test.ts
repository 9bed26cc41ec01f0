// The page names and explains the settings of the built-in mail account and chat channels by
// their keys; the keys come from the server's own definitions, read here from its sources, so
// a setting added or renamed there cannot go without its name and help in either language.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { zh, en } from "../src/texts/fields";

const ROOT = join(__dirname, "..", "..");
const source = (p: string) => readFileSync(join(ROOT, p), "utf8");

/** The mail account's fields: the keys of the `kFields` table. */
function mailKeys(): string[] {
  const table = /kFields\{\{([\s\S]*?)\}\};/.exec(source("agent_server/mail/desktop.cpp"))![1]!;
  return Array.from(table.matchAll(/\{"(\w+)",/g), (m) => m[1]!);
}

/** Each built-in channel manifest: its plugin id and the keys of its "config" object. */
function channelKeys(): [string, string[]][] {
  const text = source("agent_server/channels/bundles.cpp");
  return Array.from(text.matchAll(/R"\((\{"schema_version"[\s\S]*?)\)"/g), (m) => {
    const manifest = JSON.parse(m[1]!) as { id: string; config: Record<string, unknown> };
    return [manifest.id, Object.keys(manifest.config)] as [string, string[]];
  });
}

describe("the names and help of built-in settings", () => {
  it("reads the server's definitions", () => {
    expect(mailKeys()).toHaveLength(8);
    expect(channelKeys().map(([id]) => id).sort()).toEqual(["tovira.dingtalk", "tovira.feishu", "tovira.telegram", "tovira.wechat", "tovira.wecom"]);
  });

  it.each(mailKeys())("the mail field %s has a name and help", (key) => {
    for (const t of [zh, en]) {
      expect(t.mailFields[key]?.[0]).toBeTruthy();
      expect(t.mailFields[key]?.[1]).toBeTruthy();
    }
  });

  it.each(channelKeys())("the channel %s has a name, help, and every setting named", (id, keys) => {
    for (const t of [zh, en]) {
      expect(t.channelNames[id]?.[0]).toBeTruthy();
      expect(t.channelNames[id]?.[1]).toBeTruthy();
      expect(Object.keys(t.channelFields[id] ?? {}).sort()).toEqual([...keys].sort());
      for (const k of keys) expect(t.channelFields[id]![k]!.every((x) => !!x)).toBe(true);
    }
    expect(/[\u3400-\u9fff]/.test(JSON.stringify([en.channelNames[id], en.channelFields[id]]))).toBe(false);
  });
});
