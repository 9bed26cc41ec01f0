// About, updates and diagnostics in the preferences: the running version, a check for a newer
// release with its download (progress from "tovira://update-progress"), the release notes, and
// the diagnostics report to read, export as an archive, or a live check of the model service.
import { useEffect, useState } from "preact/hooks";
import type { DiagnosticsAction, ReleaseNote, UpdateCheck, UpdateProgress, UpdateReleases } from "../bridge/protocol";
import { T, serverText } from "../texts";
import { useApp } from "./context";
import { failureText } from "../state/errors";

export const UPDATE_PROGRESS = "tovira://update-progress";

type Busy = null | "check" | "install" | "releases" | DiagnosticsAction;

function text(e: unknown) {
  return failureText(e);
}

function noteTitle(n: ReleaseNote): string {
  for (const k of ["name", "version", "tag"] as const) if (typeof n[k] === "string" && n[k]) return n[k] as string;
  return "";
}

function noteBody(n: ReleaseNote): string {
  for (const k of ["body", "notes"] as const) if (typeof n[k] === "string") return n[k] as string;
  return "";
}

function noteDate(n: ReleaseNote): string {
  const d = n.publishedAt ?? n.date;
  return typeof d === "string" ? d.slice(0, 10) : "";
}

function Progress({ p }: { p: UpdateProgress }) {
  const total = typeof p.total === "number" && p.total > 0 ? p.total : 0;
  const pct = total ? Math.min(100, Math.round((p.received / total) * 100)) : undefined;
  const mb = (n: number) => (n / 1048576).toFixed(1);
  return (
    <div class="update-progress">
      <span>
        {T.updatePhase[p.phase] ?? p.phase} {total ? `${mb(p.received)} / ${mb(total)} MB` : `${mb(p.received)} MB`}
      </span>
      <progress aria-label={T.updateProgress} max={100} value={pct ?? (p.phase === "downloading" ? undefined : 100)} />
    </div>
  );
}

type Run = <R>(what: Busy, work: () => Promise<R>, onError: (m: string) => void) => Promise<R | undefined>;

/** One step at a time for the whole view: what runs, and a runner that reports its failure. */
function useRun(): { busy: Busy; run: Run } {
  const [busy, setBusy] = useState<Busy>(null);
  const run: Run = async (what, work, onError) => {
    setBusy(what);
    try {
      return await work();
    } catch (e) {
      onError(text(e));
      return undefined;
    } finally {
      setBusy(null);
    }
  };
  return { busy, run };
}

function ReleaseNotes({ releases }: { releases: UpdateReleases }) {
  const notes = releases.notes ?? [];
  return (
    <section class="release-notes" aria-label={T.releaseNotes}>
      {releases.status === "limited" && <p class="muted">{T.releasesLimited}</p>}
      {releases.status === "unavailable" && <p class="muted">{T.releasesUnavailable}</p>}
      {releases.status === "ok" && notes.length === 0 && <p class="muted">{T.noReleaseNotes}</p>}
      {notes.map((n, i) => (
        <article key={i} class="release-note">
          <h3>
            {noteTitle(n)} <span class="muted small">{noteDate(n)}</span>
          </h3>
          <div class="note-body">{noteBody(n)}</div>
        </article>
      ))}
    </section>
  );
}

/** The diagnostics report read in place, exported as an archive, or a live check of the service. */
function useDiagnostics(run: Run) {
  const app = useApp();
  const [report, setReport] = useState<{ title: string; body: string } | null>(null);
  const [diagError, setDiagError] = useState("");
  const diagnostics = async (action: DiagnosticsAction) => {
    setDiagError("");
    const r = await run(action, () => app.client.command("desktop_diagnostics", { action }), setDiagError);
    if (typeof r !== "string") return; // cancelled export, or failure shown already
    if (action === "export") app.toast(T.exported(r));
    else setReport({ title: action === "read" ? T.diagnosticsReport : T.networkCheck, body: r });
  };
  return { report, diagError, diagnostics };
}

function DiagnosticsActions({ busy, diagnostics }: { busy: Busy; diagnostics: (action: DiagnosticsAction) => Promise<void> }) {
  return (
    <div class="form-actions">
      <button type="button" disabled={busy !== null} onClick={() => void diagnostics("read")}>
        {T.readDiagnostics}
      </button>
      <button type="button" disabled={busy !== null} onClick={() => void diagnostics("export")}>
        {T.exportDiagnostics}
      </button>
      <button type="button" disabled={busy !== null} onClick={() => void diagnostics("network")}>
        {T.networkCheck}
      </button>
    </div>
  );
}

export function AboutView() {
  const app = useApp();
  const [version, setVersion] = useState("");
  const { busy, run } = useRun();
  const diag = useDiagnostics(run);
  const [check, setCheck] = useState<UpdateCheck | null>(null);
  const [error, setError] = useState("");
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [releases, setReleases] = useState<UpdateReleases | null>(null);

  useEffect(() => {
    void app.client.update("version").then(
      (v) => setVersion(typeof v === "string" ? v : ""),
      () => undefined,
    );
    return app.client.listen<UpdateProgress>(UPDATE_PROGRESS, (p) => {
      if (p && typeof p === "object" && typeof p.received === "number") setProgress(p);
    });
  }, []);

  const doCheck = async () => {
    setError("");
    const r = await run("check", () => app.client.update("check"), setError);
    if (r) setCheck(r);
  };

  const install = async () => {
    setError("");
    setProgress(null);
    const r = await run("install", () => app.client.update("install"), setError);
    if (r?.started) app.toast(r.detail || T.installStarted);
    else if (r?.detail) setError(r.detail);
  };

  const loadReleases = async () => {
    setError("");
    const r = await run("releases", () => app.client.update("releases"), setError);
    if (r) setReleases(r);
  };

  return (
    <section class="about" aria-labelledby="about-title">
      <h2 id="about-title">{T.about}</h2>
      <div class="kv">
        <span class="muted">{T.version}</span> <code>{version || "—"}</code>
      </div>
      {check && (
        <p role="status" class={check.hasUpdate ? "update-new" : "muted"}>
          {check.hasUpdate ? T.updateAvailable(check.latest) : check.error ? "" : T.upToDate}
        </p>
      )}
      {check?.error && (
        <p class="card-error" role="alert">
          {serverText(check.error)}
        </p>
      )}
      {error && (
        <p class="card-error" role="alert">
          {error}
        </p>
      )}
      {progress && <Progress p={progress} />}
      <div class="form-actions">
        <button type="button" disabled={busy !== null} onClick={() => void doCheck()}>
          {busy === "check" ? T.checking : T.checkUpdate}
        </button>
        {check?.canInstall && (
          <button type="button" class="primary" disabled={busy !== null} onClick={() => void install()}>
            {check.installLabel}
          </button>
        )}
        <button type="button" disabled={busy !== null} onClick={() => void loadReleases()}>
          {T.showReleaseNotes}
        </button>
      </div>
      {releases && <ReleaseNotes releases={releases} />}
      <h2>{T.diagnostics}</h2>
      <p class="muted">{T.diagnosticsHint}</p>
      <DiagnosticsActions busy={busy} diagnostics={diag.diagnostics} />
      {diag.diagError && (
        <p class="card-error" role="alert">
          {diag.diagError}
        </p>
      )}
      {diag.report && (
        <figure class="diag-report">
          <figcaption>{diag.report.title}</figcaption>
          <pre tabIndex={0}>{diag.report.body}</pre>
        </figure>
      )}
    </section>
  );
}
