// What a write question is about. The question itself names only the file; the tool call the
// agent started just before it carries the new content or the replaced text, so the card
// finds that call among the session's live tool items and shows what will be written.
import type { ToolCallItem, TranscriptItem } from "../bridge/protocol";

export type ProposedWrite =
  | { tool: "write_file"; path: string; content: string }
  | { tool: "edit_file"; path: string; oldText: string; newText: string };

function args(item: ToolCallItem): Record<string, unknown> | null {
  const raw = item.toolArgs;
  if (raw && typeof raw === "object" && !Array.isArray(raw)) return raw as Record<string, unknown>;
  if (typeof raw !== "string") return null;
  try {
    const v: unknown = JSON.parse(raw);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function normal(path: string) {
  return path.replace(/\/{2,}/g, "/").replace(/^(\.\/)+/, "").replace(/\/(\.\/)+/g, "/");
}

/** The question names a workspace file by its relative path and any other file as the agent gave it. */
export function samePath(asked: string, given: string) {
  const a = normal(asked);
  const g = normal(given);
  return a === g || (a !== "" && !a.startsWith("/") && g.endsWith("/" + a));
}

/**
 * The newest unfinished write_file or edit_file call whose path is the asked one; `items` are
 * oldest first with whether each is still running. None when no call matches, so the card
 * never shows another write's content.
 */
export function proposedWrite(items: { item: TranscriptItem; streaming: boolean }[], detail: string): ProposedWrite | null {
  if (!detail) return null;
  for (let i = items.length - 1; i >= 0; i--) {
    const { item, streaming } = items[i]!;
    if (!streaming || item.kind !== "toolCall") continue;
    const call = item as ToolCallItem;
    if (call.toolName !== "write_file" && call.toolName !== "edit_file") continue;
    const a = args(call);
    if (!a || typeof a["path"] !== "string" || !samePath(detail, a["path"])) continue;
    if (call.toolName === "write_file" && typeof a["content"] === "string")
      return { tool: "write_file", path: a["path"], content: a["content"] };
    if (call.toolName === "edit_file" && typeof a["old_text"] === "string" && typeof a["new_text"] === "string")
      return { tool: "edit_file", path: a["path"], oldText: a["old_text"], newText: a["new_text"] };
  }
  return null;
}

/** The file after the edit, when the replaced text occurs exactly once as the tool requires. */
export function applyEdit(current: string, oldText: string, newText: string): string | null {
  if (!oldText) return null;
  const at = current.indexOf(oldText);
  if (at < 0 || current.indexOf(oldText, at + 1) >= 0) return null;
  return current.slice(0, at) + newText + current.slice(at + oldText.length);
}
