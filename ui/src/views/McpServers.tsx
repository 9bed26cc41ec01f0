// MCP servers in the preferences: the saved rows with each server's status as the server
// last told it (a test of each enabled server when the list is read, a test the user ran, or
// what the latest turn reported when it mounted the servers) and its tools, a form to add or edit a
// stdio or HTTP server, a test of the server as filled in, and its enable switch. Stored
// header and environment values never come to the page: they arrive as a marker that reads
// as "set", and sending the marker back keeps the stored value.
import type { Ref } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { McpServerRow } from "../bridge/protocol";
import { mcpOf, type McpTool } from "../state/mcp";
import { T, serverText } from "../texts";
import { useApp } from "./context";
import { useFocusBack } from "./focusBack";
import { useRevealed } from "./reveal";
import { McpOAuth } from "./McpOAuth";
import { failureText } from "../state/errors";

function text(e: unknown) {
  return failureText(e);
}

interface Draft {
  id: string;
  label: string;
  transport: "stdio" | "http";
  command: string;
  args: string;
  env: string;
  url: string;
  headers: string;
  oauth: boolean;
  oauthClientId: string;
  enabled: boolean;
}

function lines(map: Record<string, string> | undefined, sep: string): string {
  return Object.entries(map ?? {})
    .map(([k, v]) => `${k}${sep}${v}`)
    .join("\n");
}

function parseLines(textValue: string, sep: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const line of textValue.split("\n")) {
    const at = line.indexOf(sep);
    if (at <= 0) continue;
    const name = line.slice(0, at).trim();
    if (name) out[name] = line.slice(at + sep.length).trimStart();
  }
  return out;
}

function draftOf(row: McpServerRow | null): Draft {
  if (!row) return { id: `mcp-${Date.now().toString(36)}`, label: "", transport: "stdio", command: "", args: "", env: "", url: "", headers: "", oauth: false, oauthClientId: "", enabled: true };
  return {
    id: row.id,
    label: row.label,
    transport: row.transport,
    command: row.command ?? "",
    args: (row.args ?? []).join("\n"),
    env: lines(row.env, "="),
    url: row.url ?? "",
    headers: lines(row.headers, ": "),
    oauth: row.oauth === true,
    oauthClientId: typeof row.oauthClientId === "string" ? row.oauthClientId : "",
    enabled: row.enabled,
  };
}

function rowOf(d: Draft, base: McpServerRow | null): McpServerRow {
  const row: McpServerRow = { ...(base ?? {}), id: d.id, label: d.label.trim(), transport: d.transport, enabled: d.enabled } as McpServerRow;
  if (d.transport === "stdio") {
    row.command = d.command.trim();
    row.args = d.args.split("\n").filter((a) => a.length > 0);
    row.env = parseLines(d.env, "=");
    row.url = "";
    row.headers = {};
    row.oauth = false;
  } else {
    row.url = d.url.trim();
    row.headers = parseLines(d.headers, ":");
    // Signing in is for HTTP servers only; the client id is optional (registered when empty).
    row.oauth = d.oauth;
    row.oauthClientId = d.oauthClientId.trim();
    row.command = "";
    row.args = [];
    row.env = {};
  }
  return row;
}

const hasSecrets = (r: McpServerRow) => Object.keys(r.headers ?? {}).length + Object.keys(r.env ?? {}).length > 0;

/** The tools a server listed: each one's name, whether it only reads, and what it does. */
function ToolList({ tools, server }: { tools: McpTool[]; server: string }) {
  if (tools.length === 0) return null;
  return (
    <details class="mcp-tools">
      <summary class="small">{T.mcpToolList(tools.length)}</summary>
      <ul aria-label={T.mcpToolsOf(server)}>
        {tools.map((t) => (
          <li key={t.name}>
            <code>{t.name}</code>
            {t.readOnly && <span class="tag">{T.mcpReadOnly}</span>}
            {t.description && <p class="muted small">{t.description}</p>}
          </li>
        ))}
      </ul>
    </details>
  );
}

/** One saved server: its status, enable switch, test, edit and delete, and its sign-in. */
function ServerItem({ row, status, testing, test, onEdit, save }: {
  row: McpServerRow;
  status: { ok: boolean; label: string; tools?: McpTool[] };
  testing: string | null;
  test: (row: McpServerRow) => Promise<void>;
  onEdit: () => void;
  /** saves the list as `change` makes it from the saved one */
  save: (change: (rows: McpServerRow[]) => McpServerRow[]) => void;
}) {
  const name = row.label.trim() || row.id;
  return (
    <li class="schedule mcp-server">
      <header class="job-head mcp-head">
        <span class={`dot ${status.ok ? "done" : "off"}`} aria-hidden="true" />
        <strong class="mcp-name">{name}</strong>
        <span class="muted small mcp-address">{row.transport === "http" ? row.url : row.command}</span>
        <span class="mcp-actions">
          <label class="check">
            <input
              type="checkbox"
              aria-label={`${T.mcpEnabled} ${name}`}
              checked={row.enabled}
              onChange={(e) => save((rows) => rows.map((r) => (r.id === row.id ? { ...r, enabled: (e.target as HTMLInputElement).checked } : r)))}
            />
            <span>{T.mcpEnabled}</span>
          </label>
          <button type="button" disabled={testing !== null} onClick={() => void test(row)} aria-label={`${T.mcpTest} ${name}`}>
            {testing === row.id ? T.mcpTesting : T.mcpTest}
          </button>
          <button type="button" onClick={onEdit} aria-label={`${T.mcpEdit} ${name}`}>
            {T.mcpEdit}
          </button>
          <button type="button" onClick={() => save((rows) => rows.filter((r) => r.id !== row.id))} aria-label={`${T.mcpDelete} ${name}`}>
            {T.mcpDelete}
          </button>
        </span>
      </header>
      <div class="kv small" role="status">
        {status.label}
        {hasSecrets(row) && ` · ${T.mcpSecretSet}`}
      </div>
      {status.tools && <ToolList tools={status.tools} server={name} />}
      {row.transport === "http" && row.oauth === true && row.url && <McpOAuth url={row.url} />}
    </li>
  );
}

/** How the server is started (stdio: command, arguments, environment) or reached (HTTP: address, headers, sign-in). */
function TransportFields({ draft: d, setDraft }: { draft: Draft; setDraft: (patch: Partial<Draft>) => void }) {
  return d.transport === "stdio" ? (
    <>
      <label class="field">
        <span>{T.mcpCommand}</span>
        <input value={d.command} onInput={(e) => setDraft({ command: (e.target as HTMLInputElement).value })} />
      </label>
      <label class="field">
        <span>{T.mcpArgs}</span>
        <textarea rows={3} value={d.args} onInput={(e) => setDraft({ args: (e.target as HTMLTextAreaElement).value })} />
      </label>
      <label class="field">
        <span>{T.mcpEnv}</span>
        <textarea rows={3} value={d.env} onInput={(e) => setDraft({ env: (e.target as HTMLTextAreaElement).value })} />
      </label>
    </>
  ) : (
    <>
      <label class="field">
        <span>{T.mcpUrl}</span>
        <input value={d.url} onInput={(e) => setDraft({ url: (e.target as HTMLInputElement).value })} />
      </label>
      <label class="field">
        <span>{T.mcpHeaders}</span>
        <textarea rows={3} value={d.headers} onInput={(e) => setDraft({ headers: (e.target as HTMLTextAreaElement).value })} />
      </label>
      <label class="check">
        <input type="checkbox" checked={d.oauth} onChange={(e) => setDraft({ oauth: (e.target as HTMLInputElement).checked })} />
        <span>{T.mcpOauth}</span>
      </label>
      {d.oauth && (
        <label class="field">
          <span>{T.mcpOauthClientId}</span>
          <input value={d.oauthClientId} onInput={(e) => setDraft({ oauthClientId: (e.target as HTMLInputElement).value })} />
        </label>
      )}
    </>
  );
}

/** The form that adds a server or edits one, with a test of the server as filled in. */
function ServerForm({ draft: d, base, setDraft, testing, test, statusOf, tested, onSubmit, onCancel, box }: {
  draft: Draft;
  base: McpServerRow | null;
  setDraft: (patch: Partial<Draft>) => void;
  testing: string | null;
  test: (row: McpServerRow) => Promise<void>;
  statusOf: (row: McpServerRow, draft?: boolean) => { ok: boolean; label: string };
  /** the server as filled in has a test report */
  tested: boolean;
  onSubmit: () => void;
  onCancel: () => void;
  box: Ref<HTMLFormElement>;
}) {
  return (
    <form ref={box} class="form mcp-form" onSubmit={(e) => (e.preventDefault(), onSubmit())}>
      <label class="field">
        <span>{T.mcpName}</span>
        <input value={d.label} onInput={(e) => setDraft({ label: (e.target as HTMLInputElement).value })} />
      </label>
      <label class="field">
        <span>{T.mcpTransport}</span>
        <select value={d.transport} onChange={(e) => setDraft({ transport: (e.target as HTMLSelectElement).value as Draft["transport"] })}>
          <option value="stdio">{T.mcpTransportStdio}</option>
          <option value="http">HTTP</option>
        </select>
      </label>
      <TransportFields draft={d} setDraft={setDraft} />
      <p class="muted small">{T.mcpSecretHint}</p>
      <label class="check">
        <input type="checkbox" checked={d.enabled} onChange={(e) => setDraft({ enabled: (e.target as HTMLInputElement).checked })} />
        <span>{T.mcpEnabled}</span>
      </label>
      <div class="row">
        <button type="submit">{T.mcpSave}</button>
        <button type="button" disabled={testing !== null} onClick={() => void test(rowOf(d, base))}>
          {T.mcpTest}
        </button>
        <button type="button" onClick={onCancel}>
          {T.mcpCancel}
        </button>
      </div>
      {tested && <TestResult label={statusOf(rowOf(d, base), true).label} />}
    </form>
  );
}

/** What testing the server as filled in found, brought into view when it comes. */
function TestResult({ label }: { label: string }) {
  const ref = useRevealed<HTMLParagraphElement>(label);
  return (
    <p ref={ref} class="small mcp-test-result" role="status">
      {label}
    </p>
  );
}

export function McpServersSection() {
  const app = useApp();
  const [rows, setRows] = useState<McpServerRow[] | null>(null);
  const [error, setError] = useState("");
  const [editing, setEditing] = useState<{ base: McpServerRow | null; draft: Draft } | null>(null);
  const addButton = useRef<HTMLButtonElement>(null);
  const formBox = useRef<HTMLFormElement>(null);
  useFocusBack(!!editing, addButton, formBox);
  // The servers' state is the server's: asked for each enabled server once the list is here.
  const mcp = mcpOf(app);
  const states = mcp.states.value;
  const testing = Object.keys(states).find((id) => "checking" in states[id]!) ?? null;

  const load = async () => {
    try {
      const r = await app.requests.mcpRead({});
      setRows(r.servers);
      setError("");
      void mcp.saved(r.servers);
    } catch (e) {
      setRows([]);
      setError(text(e));
    }
  };

  useEffect(() => void load(), []);

  const save = async (next: McpServerRow[]) => {
    try {
      // The list as read: the server refuses it once another window or process has saved its own.
      const r = await app.requests.mcpWrite({ servers: next, expectedServers: rows ?? [] });
      setRows(r.servers);
      setError("");
      app.toast(T.mcpSaved);
      void mcp.saved(r.servers);
      return true;
    } catch (e) {
      setError(text(e));
      return false;
    }
  };

  const test = (row: McpServerRow) => mcp.test(row);

  const submit = async () => {
    if (!editing || !rows) return;
    const row = rowOf(editing.draft, editing.base);
    const next = editing.base ? rows.map((r) => (r.id === editing.base!.id ? row : r)) : [...rows, row];
    if (await save(next)) setEditing(null);
  };

  const statusOf = (row: McpServerRow, draft = false): { ok: boolean; label: string; tools?: McpTool[] } => {
    if (!row.enabled && !draft) return { ok: false, label: T.mcpOff };
    const state = states[row.id];
    const tools = mcp.tools.value[row.id];
    const connected = (list: McpTool[] | undefined) => ({ ok: true, label: list ? `${T.mcpConnected} · ${T.mcpTools(list.length)}` : T.mcpConnected, tools: list });
    if (!state) return { ok: false, label: T.mcpUntested };
    if ("checking" in state) return { ok: false, label: T.mcpChecking };
    if ("report" in state) return state.report.ok ? connected(state.report.tools ?? []) : { ok: false, label: serverText(state.report.error ?? "") };
    return state.mounted === "" ? connected(tools) : { ok: false, label: serverText(state.mounted) };
  };

  const setDraft = (patch: Partial<Draft>) => setEditing((e) => (e ? { ...e, draft: { ...e.draft, ...patch } } : e));

  return (
    <section class="mcp-servers" aria-label={T.mcpServers}>
      <h3>{T.mcpServers}</h3>
      <p class="muted small">{T.mcpIntro}</p>
      {error && (
        <p class="card-error" role="alert">
          {error}
        </p>
      )}
      {rows === null && <p class="muted">{T.loading}</p>}
      {rows && rows.length === 0 && !error && <p class="muted">{T.mcpNone}</p>}
      <ul class="schedule-list">
        {(rows ?? []).map((row) => (
          <ServerItem key={row.id} row={row} status={statusOf(row)} testing={testing} test={test} onEdit={() => setEditing({ base: row, draft: draftOf(row) })}
            save={(change) => void save(change(rows!))} />
        ))}
      </ul>
      {!editing && (
        <button ref={addButton} type="button" onClick={() => setEditing({ base: null, draft: draftOf(null) })}>
          {T.mcpAdd}
        </button>
      )}
      {editing && (
        <ServerForm draft={editing.draft} base={editing.base} setDraft={setDraft} testing={testing} test={test} statusOf={statusOf}
          tested={!!states[rowOf(editing.draft, editing.base).id]} onSubmit={() => void submit()} onCancel={() => setEditing(null)} box={formBox} />
      )}
    </section>
  );
}
