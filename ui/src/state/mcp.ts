// What the page knows of the MCP servers, shared by the settings view and the transcript:
// each server's state as the server last told it (a test of the saved server, asked when the
// page first needs it, so a reloaded page shows what the server has rather than nothing; or
// what the latest turn reported when it mounted the servers), the tools each server listed,
// and the mount table that turns a tool's model-facing name back into its server's name and
// its own. The table is built the way the server builds those names, from the saved rows and
// the listed tools; the readable parts of a name are cut and rewritten, so a name is never
// read apart.
import { signal } from "@preact/signals";
import type { AgentClient } from "../bridge/client";
import type { McpProbeReport, McpServerRow } from "../bridge/protocol";
import type { AppState } from "./app";

export type McpTool = NonNullable<McpProbeReport["tools"]>[number];

/** A server's state: being asked, a test's report, or a turn's mount (empty text: mounted). */
export type McpServerState = { checking: true } | { report: McpProbeReport } | { mounted: string };

/** Whose tool a model-facing name is. */
export interface McpToolName { server: string; tool: string }

/** A server's name as the page and the mount table show it: its label, else its id. */
export function serverName(row: McpServerRow): string {
  return row.label.trim() || row.id;
}

/** The first `limit` characters of a name, each ASCII letter, digit or "-" kept and every other one written "_". */
function readable(text: string, limit: number): string {
  return Array.from(text)
    .slice(0, limit)
    .map((c) => (/^[A-Za-z0-9-]$/.test(c) ? c : "_"))
    .join("");
}

/** The name the model sees a server's tool under; null where the page cannot hash. */
export async function mountedName(serverId: string, server: string, tool: string): Promise<string | null> {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) return null;
  const encoder = new TextEncoder();
  const id = encoder.encode(serverId);
  const raw = encoder.encode(tool);
  const material = new Uint8Array(id.length + 1 + raw.length);
  material.set(id);
  material.set(raw, id.length + 1);
  const digest = new Uint8Array(await subtle.digest("SHA-256", material));
  const suffix = Array.from(digest.slice(0, 6), (b) => b.toString(16).padStart(2, "0")).join("");
  return `mcp__${readable(server, 17)}__${readable(tool, 25)}_${suffix}`;
}

/** The saved row as a key: an edited row is asked about again. */
const fingerprint = (row: McpServerRow) => JSON.stringify(row);

export class McpState {
  /** server id → its state, the newest source's */
  readonly states = signal<Record<string, McpServerState>>({});
  /** server id → the tools it listed last */
  readonly tools = signal<Record<string, McpTool[]>>({});
  /** model-facing tool name → its server and tool */
  readonly names = signal<Record<string, McpToolName>>({});
  private rows: McpServerRow[] = [];
  /** what the latest turn said, kept for rows the page has not read yet */
  private lastMounted: Record<string, unknown> = {};
  private readonly asked = new Set<string>();
  private learnt: Promise<void> | null = null;

  constructor(private readonly client: AgentClient) {
    client.onNotification((method, params) => {
      const status = method === "session/toolsUpdated" ? (params as { mcpStatus?: unknown }).mcpStatus : undefined;
      if (status && typeof status === "object") this.mounted(status as Record<string, unknown>);
    });
  }

  private set(id: string, state: McpServerState) {
    this.states.value = { ...this.states.value, [id]: state };
  }

  /**
   * A turn mounted the servers: each named server's outcome is now the newest word on it (or,
   * for rows read later, the word on those the page knows nothing newer of).
   */
  private mounted(status: Record<string, unknown>, unknownOnly = false) {
    if (!unknownOnly) this.lastMounted = status;
    const next = { ...this.states.value };
    for (const row of this.rows) {
      const said = status[serverName(row)];
      if (typeof said === "string" && !(unknownOnly && next[row.id])) next[row.id] = { mounted: said };
    }
    this.states.value = next;
  }

  /** Tests a server as given (saved or being edited) and keeps what it answered. */
  async test(row: McpServerRow) {
    this.set(row.id, { checking: true });
    let report: McpProbeReport;
    try {
      report = await this.client.rpc("mcp/probe", { server: row });
    } catch (e) {
      report = { ok: false, error: e instanceof Error ? e.message : String(e), durationMs: 0 };
    }
    this.set(row.id, { report });
    if (report.ok && Array.isArray(report.tools)) {
      this.tools.value = { ...this.tools.value, [row.id]: report.tools };
      await this.name(row, report.tools);
    }
  }

  private async name(row: McpServerRow, tools: McpTool[]) {
    const server = serverName(row);
    const found: Record<string, McpToolName> = {};
    for (const t of tools) {
      const name = await mountedName(row.id, server, t.name);
      if (name) found[name] = { server, tool: t.name };
    }
    this.names.value = { ...this.names.value, ...found };
  }

  /**
   * The saved rows, as the view read them: each enabled server not asked about yet in this
   * page's life (or changed since) is asked, one after the other.
   */
  async saved(rows: McpServerRow[]) {
    this.rows = rows;
    this.mounted(this.lastMounted, true);
    for (const row of rows) {
      if (!row.enabled || this.asked.has(fingerprint(row))) continue;
      this.asked.add(fingerprint(row));
      await this.test(row);
    }
  }

  /** Learns the mount table once, for the transcript's labels of MCP tools. */
  learn(): Promise<void> {
    this.learnt ??= this.client.rpc("mcp/read", {}).then(
      (r) => this.saved(Array.isArray(r?.servers) ? r.servers : []),
      () => undefined,
    );
    return this.learnt;
  }
}

const states = new WeakMap<AppState, McpState>();

/** The page's one MCP state. */
export function mcpOf(app: AppState): McpState {
  let s = states.get(app);
  if (!s) states.set(app, (s = new McpState(app.client)));
  return s;
}
