// The skills of the machine, grouped by the folder they were found in: each can be switched
// off and on; the application's own ones can be deleted; the user skill folder opens in the
// file manager. The list is the server's, read anew each time, for the current session's
// workspace.
import { useEffect, useState } from "preact/hooks";
import type { Skill } from "../bridge/protocol";
import { T } from "../texts";
import { useApp } from "./context";
import { failureText } from "../state/errors";

function errorText(e: unknown) {
  return failureText(e);
}

export function SkillsView() {
  const app = useApp();
  const [skills, setSkills] = useState<Skill[] | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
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

  const openFolder = async () => {
    try {
      app.toast(T.skillFolderOpened(await app.client.command("desktop_open_skills", {})));
      await run(() => app.requests.skillsList({ sessionId }));
    } catch (e) {
      setError(errorText(e));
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
      </div>
      {error && <p class="error" role="alert">{error}</p>}
      {skills === null && !error && <p class="muted">{T.loading}</p>}
      {skills !== null && skills.length === 0 && <p class="muted">{T.skillsEmpty}</p>}
      {groups.map(([source, list]) => (
        <section key={source} class="skill-group" aria-label={source}>
          <h2>{source}</h2>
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
                    onClick={() => confirm(T.skillRemoveConfirm(s.dirName)) && void run(() => app.requests.skillsRemove({ sessionId, id: s.id }))}>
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
