// Organising the session list: making groups and projects (a project also names the folders
// its sessions work in), renaming and removing them, and moving a session into one. The
// desktop keeps them; each change is one request, answered with the whole new content.
import { useEffect, useRef, useState } from "preact/hooks";
import type { GroupRecord, SessionSummary } from "../bridge/protocol";
import { T } from "../texts";
import { Icon } from "./icons";
import { useApp } from "./context";
import { useFocusBack } from "./focusBack";

/**
 * Which of a project's folders are not on this computer. The desktop keeps a project's folders
 * as typed and a session started in the project creates its folder, so the form is where the
 * user learns of a mistyped one; asked again a moment after the list or the typing stops.
 */
function useMissingFolders(paths: string[]) {
  const app = useApp();
  const [missing, setMissing] = useState<string[]>([]);
  const asked = paths.filter((p) => p.startsWith("/"));
  const key = asked.join("\n");
  useEffect(() => {
    if (!asked.length) return void setMissing([]);
    let live = true;
    const t = setTimeout(() => {
      app.client.command("desktop_missing_folders", { paths: asked }).then(
        (m) => live && setMissing(Array.isArray(m) ? m : []),
        () => live && setMissing([]),
      );
    }, 250);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [key]);
  return missing;
}

/** The dialog that makes a group or a project, or edits a project's name and folders. */
export function GroupDialog({ kind, project, onClose }: { kind: "group" | "project"; project?: GroupRecord; onClose: () => void }) {
  const app = useApp();
  const [name, setName] = useState(project?.name ?? "");
  const [folders, setFolders] = useState<string[]>(project?.directories ?? []);
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => first.current?.focus(), []);
  const missing = useMissingFolders(kind === "project" ? [...folders, typed.trim()] : []);
  const add = (dir: string) => {
    const d = dir.trim();
    if (d && !folders.includes(d)) setFolders([...folders, d]);
  };
  const pick = async () => {
    const dir = await app.guard(() => app.client.command("desktop_pick_directory", {}));
    if (typeof dir === "string" && dir) add(dir);
  };
  const save = async (e: Event) => {
    e.preventDefault();
    if (!name.trim()) return;
    setBusy(true);
    // A folder typed but not added yet counts: the user meant it.
    const dirs = typed.trim() && !folders.includes(typed.trim()) ? [...folders, typed.trim()] : folders;
    const ok = await app.changeGroups(kind === "group"
      ? { action: "create", name }
      : { action: "saveProject", id: project?.id ?? null, name, directories: dirs });
    setBusy(false);
    if (ok) onClose();
  };
  const title = project ? T.editProject : kind === "group" ? T.newGroup : T.newProject;
  return (
    <div class="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <form class="dialog form group-dialog" role="dialog" aria-modal="true" aria-labelledby="group-dialog-h" onSubmit={(e) => void save(e)}
        onKeyDown={(e) => e.key === "Escape" && (e.preventDefault(), onClose())}>
        <h2 id="group-dialog-h">{title}</h2>
        <label class="field">
          <span>{kind === "group" ? T.groupName : T.projectName}</span>
          <input ref={first} name="name" maxLength={200} value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </label>
        {kind === "project" && (
          <fieldset class="field project-folders">
            <legend>{T.projectFolders}</legend>
            <span class="muted small">{T.projectFoldersHint}</span>
            {folders.length > 0 && (
              <ul>
                {folders.map((d) => (
                  <li key={d}>
                    <code class="path">{d}</code>
                    <button type="button" class="icon" aria-label={`${T.removeFolder} ${d}`} title={T.removeFolder} onClick={() => setFolders(folders.filter((x) => x !== d))}>
                      <Icon name="close" size={14} />
                    </button>
                    {missing.includes(d) && <span class="folder-missing small" role="note">{T.folderMissing}</span>}
                  </li>
                ))}
              </ul>
            )}
            <div class="row">
              <input name="folder" class="grow" aria-label={T.folderPath} placeholder="/home/…" value={typed}
                onInput={(e) => setTyped((e.target as HTMLInputElement).value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") {
                    e.preventDefault();
                    add(typed);
                    setTyped("");
                  }
                }} />
              <button type="button" onClick={() => { add(typed); setTyped(""); }} disabled={!typed.trim()}>{T.addFolder}</button>
              <button type="button" onClick={() => void pick()}>{T.pickFolder}</button>
            </div>
            {typed.trim() && !folders.includes(typed.trim()) && missing.includes(typed.trim()) && (
              <span class="folder-missing small" role="note">{T.folderMissing}</span>
            )}
          </fieldset>
        )}
        <div class="form-actions">
          <button type="submit" class="primary" disabled={busy || !name.trim()}>{T.save}</button>
          <button type="button" onClick={onClose}>{T.cancel}</button>
        </div>
      </form>
    </div>
  );
}

/** The menu on a session row that files the session into a group or project, or into none. */
export function MoveToGroup({ session, label }: { session: SessionSummary; label: string }) {
  const app = useApp();
  const [open, setOpen] = useState(false);
  const opener = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  useFocusBack(open, opener, menu);
  const groups = app.groups.value;
  if (!groups) return null;
  const current = groups.assignments?.[session.id];
  const move = async (groupId: string | null) => {
    setOpen(false);
    await app.changeGroups({ action: "assign", sessionId: session.id, groupId });
  };
  return (
    <span class="move-to-group">
      <button ref={opener} class="icon" title={T.moveToGroup} aria-label={`${T.moveToGroup} ${label}`} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Icon name="folder" size={16} />
      </button>
      {open && (
        <div ref={menu} class="menu" role="menu" aria-label={`${T.moveToGroup} ${label}`} onKeyDown={(e) => e.key === "Escape" && setOpen(false)}>
          {groups.groups.map((g) => (
            <button key={g.id} role="menuitemradio" aria-checked={current === g.id} onClick={() => void move(g.id)}>
              <Icon name={Array.isArray(g.directories) ? "folder" : "chat"} size={14} /> {g.name}
            </button>
          ))}
          {groups.groups.length === 0 && <span class="muted small pad">{T.noGroupsYet}</span>}
          <button role="menuitemradio" aria-checked={!current} onClick={() => void move(null)}>{T.noGroup}</button>
        </div>
      )}
    </span>
  );
}

/** A group's or project's own actions in its section head: rename, edit folders, remove. */
export function GroupActions({ group, onEditProject }: { group: GroupRecord; onEditProject: () => void }) {
  const app = useApp();
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(group.name);
  const renameButton = useRef<HTMLButtonElement>(null);
  const renameBox = useRef<HTMLFormElement>(null);
  useFocusBack(renaming, renameButton, renameBox);
  const project = Array.isArray(group.directories);
  const remove = project ? T.removeProject : T.removeGroup;
  if (renaming)
    return (
      <form ref={renameBox} class="rename" onSubmit={(e) => {
        e.preventDefault();
        setRenaming(false);
        if (name.trim() && name !== group.name) void app.changeGroups({ action: "rename", groupId: group.id, name });
      }}>
        <input aria-label={`${T.rename} ${group.name}`} value={name} autoFocus maxLength={200}
          onInput={(e) => setName((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => e.key === "Escape" && setRenaming(false)} onBlur={() => setRenaming(false)} />
      </form>
    );
  return (
    <span class="section-actions">
      <button ref={renameButton} class="icon" title={T.rename} aria-label={`${T.rename} ${group.name}`} onClick={() => { setName(group.name); setRenaming(true); }}>
        <Icon name="pencil" size={14} />
      </button>
      {project && (
        <button class="icon" title={T.editProject} aria-label={`${T.editProject} ${group.name}`} onClick={onEditProject}>
          <Icon name="folder" size={14} />
        </button>
      )}
      <button class="icon" title={remove} aria-label={`${remove} ${group.name}`}
        onClick={() => void app.ask(project ? T.confirmRemoveProject(group.name) : T.confirmRemoveGroup(group.name), remove).then((ok) => ok && void app.changeGroups({ action: "remove", groupId: group.id }))}>
        <Icon name="trash" size={14} />
      </button>
    </span>
  );
}
