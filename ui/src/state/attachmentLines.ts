// How a message names the documents it carries: one line "[attachment:ID] name" per claimed
// upload, after the typed text, the same line a chat channel's message gets for a received
// file. The model reads the id from it for read_attachment; the transcript finds the lines
// again, live and in the stored history, and shows them as the message's attachments.

export interface MessageAttachment {
  id: string;
  name: string;
}

const LINE = /^\[attachment:([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\] (.+)$/;

/** The text to send: the typed text, then one line per attachment. */
export function withAttachmentLines(text: string, attachments: MessageAttachment[]): string {
  return text + attachments.map((a) => `\n[attachment:${a.id}] ${a.name}`).join("");
}

/** A message's text without its attachment lines, and the attachments those lines name, in order. */
export function splitAttachmentLines(text: string): { text: string; attachments: MessageAttachment[] } {
  const attachments: MessageAttachment[] = [];
  const kept: string[] = [];
  for (const line of text.split("\n")) {
    const m = LINE.exec(line.endsWith("\r") ? line.slice(0, -1) : line);
    if (m) attachments.push({ id: m[1]!, name: m[2]! });
    else kept.push(line);
  }
  if (attachments.length === 0) return { text, attachments };
  return { text: kept.join("\n").replace(/\s+$/, ""), attachments };
}

/** The kind word shown beside a name: its extension in capitals (the reader's own rule), or "" when it has none. */
export function attachmentKind(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toUpperCase();
}
