// The files the user attached to a session, each with "save original": the desktop checks the
// stored original against its recorded digest, asks where to save it and writes it there.
import { useEffect, useState } from "preact/hooks";
import type { AttachmentPage, StoredAttachment } from "../bridge/protocol";
import { T } from "../texts";
import { useApp } from "./context";
import { failureText } from "../state/errors";

function entries(page: AttachmentPage | null | undefined): StoredAttachment[] {
  const list = page?.attachments ?? page?.items;
  return Array.isArray(list) ? list.filter((a) => a && typeof a.id === "string" && typeof a.name === "string") : [];
}

function size(n: number | undefined) {
  if (typeof n !== "number") return "";
  return n < 1024 ? `${n} B` : n < 1048576 ? `${(n / 1024).toFixed(1)} KB` : `${(n / 1048576).toFixed(1)} MB`;
}

export function SessionAttachments({ sessionId }: { sessionId: string }) {
  const app = useApp();
  const [list, setList] = useState<StoredAttachment[]>([]);
  const [total, setTotal] = useState(0);
  const [saving, setSaving] = useState<string | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});

  const load = async (offset: number) => {
    try {
      const page = await app.requests.filesListAttachments({ sessionId, offset });
      const got = entries(page);
      setList((cur) => (offset === 0 ? got : [...cur, ...got]));
      setTotal(typeof page?.total === "number" ? page.total : got.length);
    } catch {
      // A client without an attachment store has nothing to list.
      if (offset === 0) setList([]);
    }
  };
  // A message that claimed files makes them the session's: the list is read again as its turn
  // starts and ends.
  const turn = app.running.value[sessionId] ?? null;
  useEffect(() => {
    setErrors({});
    void load(0);
  }, [sessionId, turn]);

  const save = async (a: StoredAttachment) => {
    setSaving(a.id);
    setErrors(({ [a.id]: _, ...rest }) => rest);
    try {
      await app.client.command("desktop_save_attachment", { sessionId, id: a.id });
    } catch (e) {
      const msg = failureText(e);
      setErrors((cur) => ({ ...cur, [a.id]: msg }));
    }
    setSaving(null);
  };

  if (list.length === 0) return null;
  return (
    <section class="attachments-list" aria-label={T.sessionAttachments}>
      <h3 class="small">{T.sessionAttachments}</h3>
      <ul>
        {list.map((a) => (
          <li key={a.id}>
            <div class="job-head">
              <span class="att-name" title={a.name}>
                {a.name}
              </span>
              <span class="muted small">{size(a.size)}</span>
              <span class="grow" />
              <button type="button" disabled={saving !== null} aria-label={`${T.saveOriginal} ${a.name}`} onClick={() => void save(a)}>
                {T.saveOriginal}
              </button>
            </div>
            {errors[a.id] && (
              <p class="card-error small" role="alert">
                {errors[a.id]}
              </p>
            )}
          </li>
        ))}
      </ul>
      {list.length < total && (
        <button type="button" onClick={() => void load(list.length)}>
          {T.readMore}
        </button>
      )}
    </section>
  );
}
