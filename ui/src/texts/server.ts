// The server's fixed texts the user reads (errors, approval titles, notices), explained in
// English when English is chosen. The server speaks Chinese; its texts arrive as they are
// written in its modules' texts.hpp constants, "{}" standing where it fills in a value. A
// text the table does not know is shown as it came. The table is checked against those
// constants by a test (tests/serverTexts.test.ts), so an entry cannot drift from the text it
// explains.
import { language } from "./language";
import { ENGLISH as MODELS } from "./serverModels";
import { ENGLISH as SERVICES } from "./serverServices";
import { ENGLISH as CHANNELS } from "./serverChannels";
import { ENGLISH as DESKTOP } from "./serverDesktop";
import { ENGLISH as FILES } from "./serverFiles";
import { ENGLISH as TOOLS } from "./serverTools";
import { ENGLISH as TURNS, PREFIXES } from "./serverTurns";

/** Every explained text, Chinese → English. */
export const SERVER_ENGLISH: Record<string, string> = { ...MODELS, ...TURNS, ...SERVICES, ...TOOLS, ...FILES, ...DESKTOP, ...CHANNELS };
/** Texts that begin a line or a title, the rest being the server's data. */
export const SERVER_PREFIXES: Record<string, string> = PREFIXES;

interface Template { re: RegExp; english: string; fixed: number }

/** A template of the server's ("{}" where it fills in a value) as a pattern matching its texts. */
export function serverPattern(template: string): RegExp {
  const pattern = template.split("{}").map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("([\\s\\S]*?)");
  return new RegExp(`^${pattern}$`);
}

const exact = new Map<string, string>();
const templates: Template[] = [];
for (const [zh, en] of Object.entries(SERVER_ENGLISH)) {
  if (!zh.includes("{}")) {
    exact.set(zh, en);
    continue;
  }
  // A template of punctuation alone ("{}：{}") joins other texts: it is found by its key,
  // never matched against a text, which it would take apart anywhere.
  if (!/[\u3400-\u9fff]/.test(zh.replace(/\{\}/g, ""))) continue;
  templates.push({ re: serverPattern(zh), english: en, fixed: zh.replace(/\{\}/g, "").length });
}
// The template with the most fixed text first: "a{}b{}" before "a{}".
templates.sort((a, b) => b.fixed - a.fixed);

// The longest prefix first: "调用 MCP 工具 · " before a shorter one it begins with.
const prefixes = Object.entries(SERVER_PREFIXES).sort((a, b) => b[0].length - a[0].length);

/** Values filled into a template are server texts too (a cause inside a failure), this deep. */
const DEPTH = 3;

function translate(text: string, depth: number, prefixed = true): string {
  const known = exact.get(text) ?? exact.get(text.trim());
  if (known !== undefined) return known;
  if (depth <= 0 || !/[\u3400-\u9fff\uff00-\uffef\u3000-\u303f]/.test(text)) return text;
  if (prefixed) for (const [zh, en] of prefixes) if (text.startsWith(zh)) return en + text.slice(zh.length);
  for (const t of templates) {
    const m = t.re.exec(text);
    if (!m) continue;
    let i = 1;
    return t.english.replace(/\{\}/g, () => translate(m[i++] ?? "", depth - 1));
  }
  return text;
}

/** The text in the interface language: English where the table knows it, else unchanged. */
export function serverText(text: string): string {
  if (language.value !== "en" || !text) return text;
  return translate(text, DEPTH);
}

/** A text of several lines (an approval's detail): each line explained on its own. */
export function serverLines(text: string): string {
  if (language.value !== "en" || !text) return text;
  // A text the table knows whole stays whole; a prefix explains a line, not what follows it.
  const whole = translate(text, DEPTH, !text.includes("\n"));
  if (whole !== text || !text.includes("\n")) return whole;
  return text.split("\n").map((line) => translate(line, DEPTH)).join("\n");
}

/** A fixed text in the interface language when the table knows it whole; anything else unchanged. */
export function serverFixed(text: string): string {
  if (language.value !== "en" || !text) return text;
  return exact.get(text) ?? text;
}

/** A value put into one of the server's texts: shown as it is, or another text of the server's. */
type ShownValue = string | { key: string; args?: ShownValue[] };

/** Nested texts deeper than this are not the server's: the text is shown as it came. */
const SHOWN_DEPTH = 4;

function shownValues(args: unknown, depth: number): ShownValue[] | null {
  if (args === undefined || args === null) return [];
  if (!Array.isArray(args) || depth > SHOWN_DEPTH) return null;
  const out: ShownValue[] = [];
  for (const a of args) {
    if (typeof a === "string") out.push(a);
    else if (a && typeof a === "object" && typeof (a as { key?: unknown }).key === "string") {
      const inner = shownValues((a as { args?: unknown }).args, depth + 1);
      if (!inner) return null;
      out.push({ key: (a as { key: string }).key, args: inner });
    } else return null;
  }
  return out;
}

function fillTemplate(template: string, values: string[]): string {
  let i = 0;
  return template.replace(/\{\}/g, (m) => (i < values.length ? values[i++]! : m));
}

const CHINESE = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;

/**
 * A key of values joined by fixed pieces ("{}、{}" for a list, "{}{}" for a text followed by
 * a note) in English: each piece from the table, a piece without Chinese as it is.
 */
function joinedEnglish(key: string): string | undefined {
  if (!key.includes("{}")) return undefined;
  const pieces: string[] = [];
  for (const piece of key.split("{}")) {
    const english = CHINESE.test(piece) ? exact.get(piece) : piece;
    if (english === undefined) return undefined;
    pieces.push(english);
  }
  return pieces.join("{}");
}

function renderShown(key: string, args: ShownValue[]): string {
  const values = args.map((a) => (typeof a === "string" ? a : renderShown(a.key, a.args ?? [])));
  const english = SERVER_ENGLISH[key] ?? joinedEnglish(key);
  if (english !== undefined) return fillTemplate(english, values);
  // A key the table lacks: the Chinese text it makes, explained as the table can.
  return translate(fillTemplate(key, values), DEPTH);
}

/**
 * One of the server's texts that came with its key and the values put into it: in English
 * made from the key, its values shown as they are; in Chinese the text as the server wrote
 * it. Without a usable key the text is shown as it came.
 */
export function shownText(text: string, key: unknown, args: unknown): string {
  if (language.value !== "en" || typeof key !== "string") return text;
  const values = shownValues(args, 1);
  if (!values) return text;
  return renderShown(key, values);
}

/** Whether the table explains this text (for the tests and the views that say so). */
export function knownServerText(text: string): boolean {
  return exact.has(text) || templates.some((t) => t.re.test(text));
}
