// The skills of the machine, grouped by the folder they were found in: each can be switched
// off and on; the application's own ones can be deleted; the user skill folder opens in the
// file manager. The list is the server's, read anew each time, for the current session's
// workspace.
import { useEffect, useRef, useState } from "preact/hooks";
import type { Skill } from "../bridge/protocol";
import { T, serverText } from "../texts";
import { serverPattern } from "../texts/server";

/** The desktop's answer when no file manager could show the folder: its reason and the folder. */
const UNOPENED = serverPattern("无法用文件管理器打开技能文件夹：{}。技能文件夹在 {}");
import { useApp } from "./context";
import { failureText } from "../state/errors";

function errorText(e: unknown) {
  return failureText(e);
}

/**
 * Runs `read` when the user is back in the window: it has the focus again, the pointer comes
 * back over it, or it is shown again (the window manager may give the focus back without the
 * page hearing of it). At most once a second.
 */
function useBackInTheWindow(read: () => void, deps: unknown[]) {
  useEffect(() => {
    let last = 0;
    const back = () => {
      if (Date.now() - last < 1000) return;
      last = Date.now();
      read();
    };
    const shown = () => document.visibilityState === "visible" && back();
    const root = document.documentElement;
    window.addEventListener("focus", back);
    root.addEventListener("mouseenter", back);
    document.addEventListener("visibilitychange", shown);
    return () => {
      window.removeEventListener("focus", back);
      root.removeEventListener("mouseenter", back);
      document.removeEventListener("visibilitychange", shown);
    };
  }, deps);
}

export function SkillsView() {
  const app = useApp();
  const [skills, setSkills] = useState<Skill[] | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  // Where the skills folder is, when no file manager could show it.
  const [unopened, setUnopened] = useState<{ reason: string; dir: string } | null>(null);
  const sessionId = app.currentId.value ?? undefined;

  const run = async (step: () => Promise<Skill[]>) => {
    setBusy(true);
    try {
      setSkills(await step());
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
    setBusy(false);
  };
  useEffect(() => void run(() => app.requests.skillsList({ sessionId })), [sessionId]);
  // A skill made outside the view (in the file manager the folder button opened, or by the
  // agent in a turn) shows once the user is back in the window or the turn has ended; the list
  // is read quietly then, without taking the controls away.
  const runningSessions = Object.keys(app.running.value).sort().join(" ");
  const lastRunning = useRef(runningSessions);
  useEffect(() => {
    const ended = lastRunning.current.split(" ").some((t) => t && !runningSessions.split(" ").includes(t));
    lastRunning.current = runningSessions;
    if (ended) void app.requests.skillsList({ sessionId }).then(setSkills, () => undefined);
  }, [runningSessions]);
  useBackInTheWindow(() => void app.requests.skillsList({ sessionId }).then(setSkills, () => undefined), [sessionId]);

  const openFolder = async () => {
    setUnopened(null);
    try {
      app.toast(T.skillFolderOpened(await app.client.command("desktop_open_skills", {})));
      await run(() => app.requests.skillsList({ sessionId }));
    } catch (e) {
      const m = UNOPENED.exec(e instanceof Error ? e.message : String(e));
      if (m) setUnopened({ reason: m[1]!, dir: m[2]! });
      else setError(errorText(e));
    }
  };

  // Sources in the order the server found them.
  const groups: [string, Skill[]][] = [];
  for (const s of skills ?? []) {
    const g = groups.find(([source]) => source === s.source);
    if (g) g[1].push(s);
    else groups.push([s.source, [s]]);
  }

  return (
    <main class="settings skills" aria-label={T.skills} aria-busy={busy}>
      <h1>{T.skills}</h1>
      <div class="row">
        <button onClick={() => void openFolder()}>{T.skillsOpenFolder}</button>
        <button class="skills-refresh" disabled={busy} onClick={() => void run(() => app.requests.skillsList({ sessionId }))}>
          {T.refresh}
        </button>
      </div>
      {unopened && (
        <div class="skills-folder" role="status">
          <p>{T.skillsFolderUnopened(serverText(unopened.reason))}</p>
          <p class="row">
            <code class="path" id="skills-folder-path">{unopened.dir}</code>
            <button type="button" onClick={() => void navigator.clipboard?.writeText(unopened.dir).then(() => app.toast(T.copied), () => undefined)}>{T.copyPath}</button>
          </p>
        </div>
      )}
      {error && <p class="error" role="alert">{error}</p>}
      {skills === null && !error && <p class="muted">{T.loading}</p>}
      {skills !== null && skills.length === 0 && <p class="muted">{T.skillsEmpty}</p>}
      {groups.map(([source, list]) => (
        <section key={source} class="skill-group" aria-label={serverText(source)}>
          <h2>{serverText(source)}</h2>
          <ul class="skill-list">
            {list.map((s) => (
              <li key={s.id} class="skill">
                <div class="grow">
                  <strong>{s.name}</strong>
                  <p class="small">{s.description}</p>
                  <p class="muted small path">{s.dir}</p>
                </div>
                <label class="row">
                  <input type="checkbox" checked={s.enabled} disabled={busy} aria-label={`${T.skillEnabled} ${s.name}`}
                    onChange={(e) => {
                      const enabled = (e.target as HTMLInputElement).checked;
                      void run(() => app.requests.skillsToggle({ sessionId, id: s.id, enabled }));
                    }} />
                  {T.skillEnabled}
                </label>
                {s.writable && (
                  <button disabled={busy} aria-label={`${T.skillRemove} ${s.name}`}
                    onClick={() => void app.ask(T.skillRemoveConfirm(s.dirName)).then((ok) => ok && void run(() => app.requests.skillsRemove({ sessionId, id: s.id })))}>
                    {T.skillRemove}
                  </button>
                )}
              </li>
            ))}
          </ul>
        </section>
      ))}
    </main>
  );
}
