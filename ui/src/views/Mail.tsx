// The e-mail account of the built-in mail plugin: its fields as the server describes them
// (the password only as set or not set), saved together, tested against both servers with
// the servers that were used shown, and the mail tools switched on and off.
import { useEffect, useState } from "preact/hooks";
import type { MailProbe, PluginEntry, PluginField } from "../bridge/protocol";
import { T, serverText, shownText } from "../texts";
import { useApp } from "./context";
import { failureText } from "../state/errors";
import { useRevealed } from "./reveal";

function errorText(e: unknown) {
  return failureText(e);
}

// A server and its port stand side by side.
function serverRows(list: PluginField[]): PluginField[][] {
  const out: PluginField[][] = [];
  for (const f of list) {
    const prev = out[out.length - 1];
    if (prev && prev.length === 1 && f.key.endsWith("_port") && prev[0]!.key === f.key.replace(/_port$/, "_host")) prev.push(f);
    else out.push([f]);
  }
  return out;
}

function MailField({ field: f, edits, setEdits }: { field: PluginField; edits: Record<string, string>; setEdits: (edits: Record<string, string>) => void }) {
  const id = `mail-${f.key}`;
  const value = edits[f.key] ?? (f.secret ? "" : f.value ?? "");
  // The page's own name and help for the fields it knows; the server's words otherwise.
  const [name, help] = T.mailFields[f.key] ?? [serverText(f.description ?? f.key), ""];
  return (
    <label for={id} class="field">
      <span>{name}{f.required ? " *" : ""}</span>
      <input
        id={id}
        name={f.key}
        type={f.secret ? "password" : "text"}
        autocomplete={f.secret ? "new-password" : "off"}
        placeholder={f.secret && f.isSet ? T.mailPasswordSet : ""}
        value={value}
        aria-describedby={help ? `${id}-help` : undefined}
        onInput={(e) => setEdits({ ...edits, [f.key]: (e.target as HTMLInputElement).value })}
      />
      {help && <span id={`${id}-help`} class="muted small">{help}</span>}
    </label>
  );
}

/** What the test of both servers found, with the servers it found offered when it failed. */
function ProbeResult({ probe, busy, onUseDiscovered }: { probe: MailProbe; busy: boolean; onUseDiscovered: () => void }) {
  const ref = useRevealed<HTMLParagraphElement>(probe);
  return probe.ok
    ? <p ref={ref} class="ok mail-probe" role="status">{T.mailTestOk(`${probe.imapHost}:${probe.imapPort}`, `${probe.smtpHost}:${probe.smtpPort}`)}</p>
    : <p ref={ref} class="error mail-probe" role="alert">
        {probe.errorKey !== undefined ? shownText(probe.error ?? "", probe.errorKey, probe.errorArgs) : serverText(probe.error ?? "")}
        {probe.discovered && (
          <button type="button" disabled={busy} onClick={onUseDiscovered}>{T.mailUseDiscovered}</button>
        )}
      </p>;
}

export function MailView() {
  const app = useApp();
  const [plugin, setPlugin] = useState<PluginEntry | null>(null);
  const [fields, setFields] = useState<PluginField[]>([]);
  const [edits, setEdits] = useState<Record<string, string>>({});
  const [error, setError] = useState("");
  const [note, setNote] = useState("");
  const [probe, setProbe] = useState<MailProbe | null>(null);
  const [busy, setBusy] = useState(false);
  const [testing, setTesting] = useState(false);
  const errorBox = useRevealed<HTMLParagraphElement>(error);

  const load = async () => {
    try {
      const mail = (await app.requests.plugins()).find((p) => p.pluginId === "tovira.email") ?? null;
      setPlugin(mail);
      if (mail) setFields((await app.requests.pluginConfig({ uuid: mail.uuid })).fields);
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
  };
  useEffect(() => { void load(); }, []);

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setNote("");
    try {
      await work();
      setError("");
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const store = async () => {
    if (!plugin) return;
    await app.requests.pluginSaveEmail({ uuid: plugin.uuid, changes: edits });
    setEdits({});
    setNote(T.mailSaved);
    await load();
  };
  const save = () => run(store);
  // The test reads the saved account, so what the form holds is saved first: a refused save
  // stops there, with its reason, and nothing is tested.
  const test = () => run(async () => {
    if (!plugin) return;
    if (Object.keys(edits).length > 0) await store();
    setProbe(null);
    setTesting(true);
    try {
      setProbe(await app.requests.pluginEmailTest({ uuid: plugin.uuid }));
    } finally {
      setTesting(false);
    }
  });
  const toggle = (enabled: boolean) => run(async () => {
    if (!plugin) return;
    await app.requests.pluginToggle({ uuid: plugin.uuid, enabled });
    await load();
  });

  // Discovered servers go into the form as edits: they become the account's only when the
  // user saves them.
  const useDiscovered = (found: MailProbe) => {
    setEdits({
      ...edits,
      imap_host: found.imapHost ?? "",
      imap_port: String(found.imapPort ?? ""),
      smtp_host: found.smtpHost ?? "",
      smtp_port: String(found.smtpPort ?? ""),
    });
    setProbe(null);
  };

  const dirty = Object.keys(edits).length > 0;
  return (
    <section class="settings mail" aria-labelledby="mail-h">
      <h1 id="mail-h">{T.mailAccount}</h1>
      {plugin && (
        <form class="form mail-form" onSubmit={(e) => { e.preventDefault(); void save(); }}>
          {serverRows(fields).map((row) => (row.length === 1 ? <MailField key={row[0]!.key} field={row[0]!} edits={edits} setEdits={setEdits} />
            : <div class="form-row mail-server" key={row[0]!.key}>{row.map((f) => <MailField key={f.key} field={f} edits={edits} setEdits={setEdits} />)}</div>))}
          <div class="form-actions">
            <button type="submit" class="primary" disabled={!dirty || busy}>{T.save}</button>
            <button type="button" disabled={busy} aria-describedby={dirty ? "mail-test-hint" : undefined} onClick={() => void test()}>{dirty ? T.mailSaveAndTest : T.mailTest}</button>
            <label class="toggle">
              <input
                type="checkbox"
                checked={plugin.enabled}
                disabled={busy}
                onChange={(e) => void toggle((e.target as HTMLInputElement).checked)}
              />
              {T.mailEnable}
            </label>
            <span class="small muted" role="status" aria-live="polite">{testing ? T.mailTesting : note}</span>
          </div>
          {dirty && <p id="mail-test-hint" class="muted small">{T.mailTestNeedsSave}</p>}
        </form>
      )}
      {probe && <ProbeResult probe={probe} busy={busy} onUseDiscovered={() => useDiscovered(probe)} />}
      {error && <p ref={errorBox} class="error" role="alert">{error}</p>}
    </section>
  );
}
