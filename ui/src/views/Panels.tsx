// Side panels of a session: its file changes with undo, the workspace browser with preview,
// and the git review.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { BrowseResult, FileChange, GitReview, MediaResult, PreviewResult } from "../bridge/protocol";
import { T, serverText } from "../texts";
import { serverPattern } from "../texts/server";
import { lineDiff } from "../state/lineDiff";
import { ChangeDiff, DIFF_CHARS } from "./Diff";
import { Icon } from "./icons";
import { useApp } from "./context";
import { SessionAttachments } from "./Attachments";
import { failureText } from "../state/errors";
import { focusLost } from "./focusBack";

function text(e: unknown) {
  return failureText(e);
}

function basename(p: string) {
  return p.split("/").filter(Boolean).pop() ?? p;
}

function Counts({ before, after }: { before: string; after: string }) {
  const d = useMemo(() => lineDiff(before.slice(0, DIFF_CHARS), after.slice(0, DIFF_CHARS)), [before, after]);
  return (
    <span class="counts" aria-label={T.diffOf(d.added, d.removed)}>
      <span class="add">+{d.added}</span> <span class="del">−{d.removed}</span>
    </span>
  );
}

/** The desktop's answers when it could not open or show a file: the reason, then where the file is. */
const UNOPENED = serverPattern("无法打开文件：{}。文件在 {}");
const UNSHOWN = serverPattern("无法在文件管理器中显示文件：{}。文件在 {}");

interface Unopened { id: string; shown: boolean; reason: string; path: string }

function unopenedOf(e: unknown): Omit<Unopened, "id"> | null {
  const text = e instanceof Error ? e.message : String(e);
  const open = UNOPENED.exec(text);
  const show = open ? null : UNSHOWN.exec(text);
  const m = open ?? show;
  return m ? { shown: !!show, reason: m[1]!, path: m[2]! } : null;
}

/** What failed when a file would not open or show, why, and its path to copy and open by hand. */
function NotOpened({ what, name }: { what: Unopened; name: string }) {
  const app = useApp();
  return (
    <div class="not-opened" role="alert">
      <p>{what.shown ? T.fileNotShown(name) : T.fileNotOpened(name)}{serverText(what.reason)}</p>
      <p class="muted small">{T.copyPathToOpen}</p>
      <p class="row">
        <code class="path">{what.path}</code>
        <button type="button" onClick={() => void navigator.clipboard?.writeText(what.path).then(() => app.toast(T.copied), () => undefined)}>{T.copyPath}</button>
      </p>
    </div>
  );
}

export function ChangesPanel({ sessionId }: { sessionId: string }) {
  const app = useApp();
  const [changes, setChanges] = useState<FileChange[] | null>(null);
  const [error, setError] = useState("");
  const running = !!app.running.value[sessionId];
  const load = async () => {
    try {
      const r = await app.requests.changesList({ sessionId });
      setChanges(Array.isArray(r) ? r : []);
      setError("");
    } catch (e) {
      setError(text(e));
    }
  };
  useEffect(() => {
    void load();
  }, [sessionId, running]);
  // Where the desktop could not open or show a change's file: what failed, and the path to copy.
  const [unopened, setUnopened] = useState<Unopened | null>(null);
  // The file a change wrote, opened with the desktop's application for it, or shown in the
  // file manager (what cannot be opened safely, such as a script, is only shown).
  const openTarget = async (c: FileChange, reveal: boolean) => {
    setUnopened(null);
    try {
      const r = await app.client.command("desktop_workspace_open", { sessionId, path: c.path, reveal });
      const a = r as { action?: unknown; detail?: unknown };
      app.toast(a.action === "open" ? T.openedFile(String(a.detail ?? c.path)) : serverText(String(a.detail ?? "")));
    } catch (e) {
      const why = unopenedOf(e);
      if (why) setUnopened({ ...why, id: c.id });
      else app.fail(e instanceof Error ? e.message : String(e));
    }
  };
  // An Undo button goes with its change's undoing: the keyboard goes on to the next change's
  // Undo (or, with none, this change's row), not to the top of the window.
  const list = useRef<HTMLUListElement>(null);
  const [undoneFrom, setUndoneFrom] = useState<string | null>(null);
  useEffect(() => {
    if (!undoneFrom) return;
    setUndoneFrom(null);
    if (!focusLost()) return;
    const rows = Array.from(list.current?.querySelectorAll<HTMLElement>("li.change") ?? []);
    const at = rows.findIndex((r) => r.dataset["change"] === undoneFrom);
    const order = [...rows.slice(at + 1), ...rows.slice(0, Math.max(at, 0)).reverse()];
    const next = order.map((r) => r.querySelector<HTMLElement>("button.undo:not([disabled])")).find((b) => !!b);
    (next ?? rows[at]?.querySelector<HTMLElement>("summary"))?.focus();
  }, [changes, undoneFrom]);
  const undo = async (changeId: string) => {
    await app.guard(() => app.requests.changesUndo({ sessionId, changeId }));
    await load();
    setUndoneFrom(changeId);
  };
  // The server undoes one record per request. The list comes newest first, and a file
  // changed twice goes back through its later change before its earlier one, so the
  // records are undone in that order. An earlier change of such a file is marked as a
  // conflict until the later one is undone, so marks do not exclude a record here; the
  // first refusal stops the rest.
  const undoAll = async (records: FileChange[]) => {
    for (const c of records) {
      const done = await app.guard(() => app.requests.changesUndo({ sessionId, changeId: c.id }));
      if (done === undefined) break;
    }
    await load();
  };
  if (error && !changes) return <p class="muted pad" role="status">{error}</p>;
  if (!changes) return <div class="muted pad">{T.loading}</div>;
  const live = changes.filter((c) => c.state !== "undone");
  return (
    <div class="panel-body">
      <div class="panel-tools">
        <button onClick={() => void load()}>{T.refresh}</button>
        {live.length > 1 && (
          <button disabled={running} onClick={() => void undoAll(live)}>
            {T.undoAll}
          </button>
        )}
      </div>
      {changes.length === 0 && <p class="muted pad">{T.noChanges}</p>}
      <ul ref={list} class="changes" aria-label={T.changes}>
        {[...changes].reverse().map((c) => (
          <li key={c.id} data-change={c.id} class={`change ${c.state}${c.conflict ? " conflict" : ""}`}>
            <details>
              <summary>
                <span class="path" title={c.path}>
                  {basename(c.path)}
                </span>
                {c.binary ? null : <Counts before={c.existed ? c.before : ""} after={c.after} />}
                {!c.existed && <span class="tag">{T.newFile}</span>}
                {c.external && <span class="tag">{T.external}</span>}
                {c.conflict && <span class="tag warn">{T.conflict}</span>}
                {c.state === "undone" && <span class="tag">{T.undone}</span>}
              </summary>
              <div class="change-path">
                <span class="muted small path">{c.path}</span>
                {c.state === "undone" && !c.existed ? (
                  <span class="muted small">{T.undoneNewFile}</span>
                ) : (
                  <>
                    <button type="button" class="link" aria-label={`${T.openFile} ${basename(c.path)}`} onClick={() => void openTarget(c, false)}>{T.openFile}</button>
                    <button type="button" class="link" aria-label={`${T.revealFile} ${basename(c.path)}`} onClick={() => void openTarget(c, true)}>{T.revealFile}</button>
                  </>
                )}
              </div>
              {unopened?.id === c.id && <NotOpened what={unopened} name={basename(c.path)} />}
              {!c.binary && <ChangeDiff before={c.existed ? c.before : ""} after={c.after} />}
            </details>
            {c.state !== "undone" && (
              <button class="undo" disabled={running || c.conflict} onClick={() => void undo(c.id)} aria-label={`${T.undo} ${basename(c.path)}`}>
                {T.undo}
              </button>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}

export function FilesPanel({ sessionId }: { sessionId: string }) {
  const app = useApp();
  const [path, setPath] = useState("");
  const [query, setQuery] = useState("");
  const [list, setList] = useState<BrowseResult | null>(null);
  const [preview, setPreview] = useState<PreviewResult | null>(null);
  const [media, setMedia] = useState<MediaResult | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    const t = setTimeout(async () => {
      try {
        setList(await app.requests.filesBrowse({ sessionId, path, ...(query.trim() ? { query } : {}) }));
        setError("");
      } catch (e) {
        setError(text(e));
      }
    }, query ? 200 : 0);
    return () => clearTimeout(t);
  }, [sessionId, path, query]);
  const open = async (p: string, directory: boolean) => {
    if (directory) {
      setPath(p);
      setPreview(null);
      setMedia(null);
      return;
    }
    if (/\.(png|jpe?g|gif|webp|mp3|wav|ogg|m4a|flac)$/i.test(p)) {
      const m = await app.guard(() => app.requests.filesMedia({ sessionId, path: p }));
      if (m) {
        setMedia(m);
        setPreview(null);
      }
      return;
    }
    const r = await app.guard(() => app.requests.filesPreview({ sessionId, path: p }));
    if (r) {
      setPreview(r);
      setMedia(null);
    }
  };
  const up = path.split("/").slice(0, -1).join("/");
  return (
    <div class="panel-body">
      <div class="panel-tools">
        <button disabled={!path} onClick={() => setPath(up)} aria-label={T.up}>
          <Icon name="up" size={16} /> {T.up}
        </button>
        <input type="search" aria-label={T.filter} placeholder={T.filter} value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
      </div>
      {error && <p class="muted pad" role="status">{error}</p>}
      <div class="muted small pad">{list?.root}{path ? `/${path}` : ""}</div>
      <ul class="entries" aria-label={T.files}>
        {list?.entries.map((e) => (
          <li key={e.path}>
            <button class="entry" onClick={() => void open(e.path, e.directory)}>
              <Icon name={e.directory ? "folder" : "file"} size={16} /> {query ? e.path : e.name}
            </button>
          </li>
        ))}
      </ul>
      {list?.truncated && <p class="muted small pad">{T.truncated}</p>}
      {preview && (
        <section class="preview" aria-label={preview.path}>
          <div class="muted small">{preview.path}</div>
          <pre class="plain">{preview.content}</pre>
        </section>
      )}
      {media && (
        <section class="preview">
          {media.kind === "image" ? <img src={media.dataUrl} alt={T.previewAlt} /> : <audio controls src={media.dataUrl} />}
        </section>
      )}
      <SessionAttachments sessionId={sessionId} />
    </div>
  );
}

export function GitPanel({ sessionId }: { sessionId: string }) {
  const app = useApp();
  const [status, setStatus] = useState<GitReview | null>(null);
  const [diff, setDiff] = useState<GitReview | null>(null);
  const [error, setError] = useState("");
  const load = async () => {
    try {
      setStatus(await app.client.command("desktop_workspace_git", { sessionId, request: { kind: "status" } }));
      setError("");
    } catch (e) {
      setError(text(e));
    }
  };
  useEffect(() => {
    void load();
  }, [sessionId]);
  if (error && !status) return <p class="muted pad" role="status">{error}</p>;
  if (!status) return <div class="muted pad">{T.loading}</div>;
  if (status.kind === "no-repo") return <p class="muted pad">{T.noRepo}</p>;
  if (status.kind !== "status") return null;
  const show = async (path: string, group: string) => {
    const r = await app.guard(() => app.client.command("desktop_workspace_git", { sessionId, request: { kind: "diff", path, group } }));
    if (r) setDiff(r);
  };
  const groups: [string, string, typeof status.entries][] = [
    ["conflict", T.conflicts, status.entries.filter((e) => e.conflict)],
    ["staged", T.staged, status.entries.filter((e) => !e.conflict && e.index !== " " && e.index !== "?")],
    ["unstaged", T.unstaged, status.entries.filter((e) => !e.conflict && e.worktree !== " ")],
  ];
  return (
    <div class="panel-body">
      <div class="panel-tools">
        <button onClick={() => void load()}>{T.refresh}</button>
      </div>
      {groups.map(([g, title, list]) =>
        list.length ? (
          <section key={g}>
            <h3>{title}</h3>
            <ul class="entries">
              {list.map((e) => (
                <li key={g + e.path}>
                  <button class="entry" onClick={() => void show(e.path, g)}>
                    <code>{g === "staged" ? e.index : e.worktree}</code> {e.path}
                  </button>
                </li>
              ))}
            </ul>
          </section>
        ) : null,
      )}
      {status.truncated && <p class="muted small">{T.truncated}</p>}
      {diff?.kind === "diff" && <DiffView patch={diff.patch} />}
      {diff?.kind === "unverifiable" && <p class="muted">{T.unverifiable}</p>}
    </div>
  );
}

function DiffView({ patch }: { patch: string }) {
  return (
    <pre class="diff plain" aria-label="diff">
      {patch.split("\n").map((l, i) => (
        <div key={i} class={l.startsWith("+") ? "add" : l.startsWith("-") ? "del" : l.startsWith("@@") ? "hunk" : ""}>
          {l || " "}
        </div>
      ))}
    </pre>
  );
}
