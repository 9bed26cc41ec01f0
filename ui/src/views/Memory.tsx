// The memory editor: the global and the workspace memory documents, each edited as text and
// saved against what was read, so a change made meanwhile (by the agent or another window) is
// refused by the server and shown instead of being overwritten.
import { useEffect, useState } from "preact/hooks";
import type { MemoryDocument, MemoryScope } from "../bridge/protocol";
import { T, serverText } from "../texts";
import { useApp } from "./context";
import { failureText } from "../state/errors";

interface Doc { base: MemoryDocument; text: string; error: string; note: string; saving: boolean }

function errorText(e: unknown) {
  return failureText(e);
}

function Editor({ scope, doc, onChange, onSave, onReload, onImport }: {
  scope: MemoryScope; doc: Doc; onChange: (t: string) => void; onSave: () => void; onReload: () => void; onImport: () => void;
}) {
  const label = scope === "global" ? T.memoryGlobal : T.memoryWorkspace;
  const dirty = doc.text !== doc.base.content;
  const id = `memory-${scope}`;
  return (
    <section class="memory-doc" aria-labelledby={`${id}-h`}>
      <h2 id={`${id}-h`}>{label}</h2>
      <p class="muted small path">{doc.base.path}</p>
      {doc.base.error && <p class="error" role="alert">{serverText(doc.base.error)}</p>}
      <textarea
        id={id}
        aria-label={label}
        rows={12}
        value={doc.text}
        disabled={doc.base.exists === null}
        onInput={(e) => onChange((e.target as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if ((e.ctrlKey || e.metaKey) && e.key === "s") {
            e.preventDefault();
            if (dirty && !doc.saving) onSave();
          }
        }}
      />
      <div class="row">
        <button class="primary" disabled={!dirty || doc.saving || doc.base.exists === null} onClick={onSave}>{T.save}</button>
        <button onClick={onReload}>{T.reload}</button>
        <button disabled={doc.base.exists === null} aria-label={`${T.memoryImport} · ${label}`} onClick={onImport}>{T.memoryImport}</button>
        <span class="small muted" role="status" aria-live="polite">{dirty ? (doc.note ? `${doc.note} · ${T.unsaved}` : T.unsaved) : doc.note}</span>
      </div>
      {doc.error && <p class="error" role="alert">{doc.error}</p>}
    </section>
  );
}

export function MemoryView() {
  const app = useApp();
  const [docs, setDocs] = useState<Partial<Record<MemoryScope, Doc>>>({});
  const [loadError, setLoadError] = useState("");
  const [loaded, setLoaded] = useState(false);
  const fresh = (d: MemoryDocument): Doc => ({ base: d, text: d.content, error: "", note: "", saving: false });

  const load = async (only?: MemoryScope) => {
    try {
      const r = await app.readMemory();
      setLoadError("");
      setDocs((cur) => {
        const next = { ...cur };
        if (!only || only === "global") next.global = fresh(r.global);
        if (!only || only === "workspace") {
          if (r.workspace) next.workspace = fresh(r.workspace);
          else delete next.workspace;
        }
        return next;
      });
    } catch (e) {
      setLoadError(errorText(e));
    }
    setLoaded(true);
  };
  useEffect(() => void load(), []);

  const update = (scope: MemoryScope, patch: Partial<Doc>) =>
    setDocs((cur) => (cur[scope] ? { ...cur, [scope]: { ...cur[scope]!, ...patch } } : cur));

  const save = async (scope: MemoryScope) => {
    const d = docs[scope];
    if (!d) return;
    update(scope, { saving: true, error: "", note: "" });
    try {
      const saved = await app.saveMemory(scope, d.text, { content: d.base.content, exists: d.base.exists === true });
      // What was saved is the new base; a later save is checked against it.
      setDocs((cur) => ({ ...cur, [scope]: { base: saved, text: saved.content, error: "", note: T.saved, saving: false } }));
    } catch (e) {
      // The edit stays in the box: the user can copy it before reading the newer text.
      update(scope, { saving: false, error: errorText(e) });
    }
  };

  // A Markdown or text file's content goes into the editor, after what is there; nothing is
  // stored until the user saves.
  const importInto = async (scope: MemoryScope) => {
    let picked: { path: string; content: string } | null;
    try {
      picked = await app.client.command("desktop_memory_import", {});
    } catch (e) {
      update(scope, { error: errorText(e), note: "" });
      return;
    }
    if (!picked) return;
    const { path, content } = picked;
    setDocs((cur) => {
      const d = cur[scope];
      if (!d) return cur;
      const text = d.text.trim() ? `${d.text.replace(/\n*$/, "")}\n\n${content}` : content;
      return { ...cur, [scope]: { ...d, text, error: "", note: T.memoryImported(path) } };
    });
  };

  return (
    <main class="settings memory" aria-label={T.memory}>
      <h1>{T.memory}</h1>
      {loadError && <p class="error" role="alert">{loadError}</p>}
      {!loaded && <p class="muted">{T.loading}</p>}
      {(["global", "workspace"] as const).map((scope) =>
        docs[scope] ? (
          <Editor key={scope} scope={scope} doc={docs[scope]!} onChange={(t) => update(scope, { text: t, note: "" })}
            onSave={() => void save(scope)} onReload={() => void load(scope)} onImport={() => void importInto(scope)} />
        ) : scope === "workspace" && loaded && !loadError ? (
          <p key={scope} class="muted">{T.memoryNoWorkspace}</p>
        ) : null)}
    </main>
  );
}
