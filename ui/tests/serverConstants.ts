// The server's fixed texts as its modules write them: the string constants of every texts
// header under agent_server/ and desktop/, adjacent literals joined as the compiler joins them.
// Tests check the page's copies of server texts against this set, so none can drift.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";

const ROOT = join(__dirname, "..", "..");

function headers(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) headers(p, out);
    else if (name.endsWith("texts.hpp")) out.push(p);
  }
  return out;
}

/** The C++ string literals after `kName =`, joined as the compiler joins adjacent ones. */
function constants(source: string): string[] {
  const literal = /R"\(([\s\S]*?)\)"|"((?:[^"\\\n]|\\.)*)"/g;
  const escape = (s: string) => s.replace(/\\(.)/g, (_, c: string) => ({ n: "\n", t: "\t", '"': '"', "\\": "\\" } as Record<string, string>)[c] ?? c);
  const out: string[] = [];
  for (const m of source.matchAll(/\bk\w+\s*=\s*((?:\s*(?:R"\([\s\S]*?\)"|"(?:[^"\\\n]|\\.)*"))+)\s*;/g)) {
    let text = "";
    for (const l of m[1]!.matchAll(literal)) text += l[1] ?? escape(l[2]!);
    out.push(text);
  }
  return out;
}

export const serverConstants = new Set(
  [join(ROOT, "agent_server"), join(ROOT, "desktop")].flatMap((d) => headers(d)).flatMap((f) => constants(readFileSync(f, "utf8"))),
);
