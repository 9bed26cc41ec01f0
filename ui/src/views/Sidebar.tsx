// Sessions as a tree (a forked or child session sits under its parent, a sub-agent with its
// state), in the desktop's groups and projects and otherwise by date, with the archived view,
// rename, archive and delete.
import type { RefObject } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { AppState } from "../state/app";
import type { GroupRecord, SessionSummary } from "../bridge/protocol";
import { T, serverText } from "../texts";
import { Icon } from "./icons";
import { useApp } from "./context";
import { GroupActions, GroupDialog, MoveToGroup } from "./Groups";
import { focusLost, useFocusBack } from "./focusBack";
import { arrange, plainTitle, shortDate, timeOf, type Section } from "../state/sessionList";
import type { Forks } from "../state/forks";

export interface Node {
  s: SessionSummary;
  children: Node[];
  /** the session it was forked from, when shown under it */
  forkOf?: SessionSummary;
  /** a search's row of a conversation: the versions that matched, in the order they were made */
  hits?: string[];
}

/**
 * Child sessions sit under their parent, forks under the session they were forked from. A
 * parent that is missing from the list, or a chain that loops back on itself, leaves the
 * session at the top level, so every session is shown exactly once.
 */
export function buildTree(list: SessionSummary[], forkSources: Record<string, string> = {}): Node[] {
  const nodes = new Map<string, Node>();
  const index = new Map<string, number>();
  list.forEach((s, i) => {
    if (nodes.has(s.id)) return;
    nodes.set(s.id, { s, children: [] });
    index.set(s.id, i);
  });
  const up = (id: string) => {
    const s = nodes.get(id)?.s;
    if (!s) return undefined;
    return s.parentId || forkSources[id] || undefined;
  };
  const loops = (id: string) => {
    const seen = new Set([id]);
    for (let at = up(id); at !== undefined && nodes.has(at); at = up(at)) {
      if (seen.has(at)) return true;
      seen.add(at);
    }
    return false;
  };
  const roots: Node[] = [];
  for (const n of nodes.values()) {
    const pid = up(n.s.id);
    const parent = pid ? nodes.get(pid) : undefined;
    if (parent && parent !== n && !loops(n.s.id)) {
      if (!n.s.parentId) n.forkOf = parent.s;
      parent.children.push(n);
    } else roots.push(n);
  }
  // Newest first; the server's order where times cannot be compared.
  const order = (a: Node, b: Node) => {
    const d = timeOf(b.s.updatedAt) - timeOf(a.s.updatedAt);
    return Number.isFinite(d) && d !== 0 ? d : index.get(a.s.id)! - index.get(b.s.id)!;
  };
  const sort = (ns: Node[]) => {
    ns.sort(order);
    ns.forEach((n) => sort(n.children));
  };
  sort(roots);
  return roots;
}

/**
 * The tree with each conversation's versions folded into its first version: a version's own
 * children and forks sit under the conversation's row.
 */
function conversationTree(list: SessionSummary[], app: { forks: { root(id: string): string }; forkSources: { value: Record<string, string> } }): Node[] {
  const listed = new Set(list.map((s) => s.id));
  const rootOf = (id: string) => {
    const r = app.forks.root(id);
    return listed.has(r) ? r : id;
  };
  const shown = list
    .filter((s) => rootOf(s.id) === s.id)
    .map((s) => (s.parentId && rootOf(s.parentId) !== s.parentId ? { ...s, parentId: rootOf(s.parentId) } : s));
  const sources = Object.fromEntries(Object.entries(app.forkSources.value).map(([k, v]) => [k, rootOf(v)]));
  return buildTree(shown, sources);
}

/**
 * Search hits with each conversation's versions folded into one row, as the list shows them:
 * the conversation's first version stands for it (its title, the first hit's snippet), and the
 * versions that matched stay on the row, each one to open. Forks that are not versions keep rows
 * of their own.
 */
export function searchTree(hits: SessionSummary[], app: { forks: Forks; sessions: { value: SessionSummary[] } }): Node[] {
  const listed = app.sessions.value;
  return app.forks.group(hits, (s) => s.id, listed).map(({ root, rows }) => {
    const first = rows[0]!;
    if (rows.length === 1 && first.id === root) return { s: first, children: [] };
    const head = listed.find((s) => s.id === root);
    const s = head ? { ...head, snippet: first.snippet, matchItemId: first.matchItemId } : first;
    return { s, children: [], hits: rows.map((r) => r.id) };
  });
}

/** The versions a search found in one conversation, each a button that opens it. */
function VersionHits({ root, hits }: { root: string; hits: string[] }) {
  const app = useApp();
  const { ids } = app.forks.versions(root, app.sessions.value);
  return (
    <p class="version-hits muted small">
      <span>{T.foundInVersions}</span>
      {hits.map((id) => {
        const at = ids.indexOf(id);
        const name = at < 0 ? plainTitle(app.sessions.value.find((x) => x.id === id)?.title ?? "") || T.untitledSession : T.versionOf(at + 1, ids.length);
        return (
          <button key={id} type="button" class="link" aria-label={`${T.openVersion} ${name}`} aria-current={app.currentId.value === id ? "page" : undefined} onClick={() => void app.openSession(id)}>
            {name}
          </button>
        );
      })}
    </p>
  );
}

/**
 * In a narrow window the sidebar is a drawer over the conversation, opened from the
 * conversation's header; the style sheet decides when, so the drawer is open when the
 * sidebar is asked for and drawn out of the flow.
 */
export function drawerOpen(app: AppState) {
  if (!app.sidebarOpen.value) return false;
  const el = document.querySelector("aside.sidebar");
  return !!el && getComputedStyle(el).position === "absolute";
}

/**
 * Esc closes the open drawer unless it is the key that leaves a field being edited (other than
 * the session search), a menu or a dialog.
 */
export function closesDrawer(app: AppState) {
  if (!drawerOpen(app)) return false;
  const at = document.activeElement;
  if (!at || at.id === "session-search" || at.id === "composer-text") return true;
  return !at.closest("input, textarea, select, [role=dialog], [role=menu], [role=alertdialog]");
}

/**
 * While the drawer is open a press outside it (and outside the button that opens it, and any
 * dialog it brought up) closes it; the focus goes into it on opening and back on closing.
 */
function useDrawer(app: AppState, aside: RefObject<HTMLElement>) {
  const open = app.sidebarOpen.value;
  useFocusBack(open, () => document.querySelector<HTMLElement>(".sidebar-toggle"), aside);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      const at = e.target instanceof Element ? e.target : null;
      if (!at || !drawerOpen(app) || aside.current?.contains(at)) return;
      if (at.closest(".sidebar-toggle, [role=dialog], [role=alertdialog], .dialog-backdrop")) return;
      app.sidebarOpen.value = false;
    };
    document.addEventListener("mousedown", onDown, true);
    return () => document.removeEventListener("mousedown", onDown, true);
  }, [open]);
}

/** Typing pauses this long before the server is asked; each new keyword cancels the last search. */
export const SEARCH_DELAY_MS = 200;

function SessionRow({ node, depth }: { node: Node; depth: number }) {
  const app = useApp();
  const [editing, setEditing] = useState(false);
  const [title, setTitle] = useState(node.s.title);
  const renameButton = useRef<HTMLButtonElement>(null);
  const renameBox = useRef<HTMLFormElement>(null);
  useFocusBack(editing, renameButton, renameBox);
  const s = node.s;
  // A conversation's row stands for all its versions: it is the open one's row too.
  const active = !!app.currentId.value && app.conversationOf(app.currentId.value) === s.id;
  const versions = app.forks.versions(s.id, app.sessions.value).ids.length;
  const busy = !!app.running.value[s.id];
  const waiting = [app.approvals.value, app.questions.value, app.configCards.value, app.attachmentReads.value].some((list) => list.some((r) => r.sessionId === s.id));
  const archived = !!s.archivedAt;
  const forkSource = node.forkOf ?? (app.forkSources.value[s.id] ? app.sessions.value.find((x) => x.id === app.forkSources.value[s.id]) : undefined);
  const shownTitle = plainTitle(s.title) || T.untitledSession;
  const agent = app.agentOf(s);
  const agentLabel = agent ? T.agentStatus[agent.status] ?? agent.status : "";
  const when = shortDate(s.updatedAt, new Date(), T.locale);
  // A search opens a version that matched: the one opened last when it did, else the newest.
  const toOpen = () => {
    const pick = versions > 1 ? app.forks.toOpen(app.forks.root(s.id), app.sessions.value) : s.id;
    const hits = node.hits;
    return !hits || hits.includes(pick) ? pick : hits[hits.length - 1]!;
  };
  const hitsShown = !!node.hits && (node.hits.length > 1 || node.hits[0] !== s.id);
  return (
    <li>
      <div class={`session${active ? " active" : ""}`} data-focus-row style={{ paddingInlineStart: `${0.5 + depth * 1}rem` }}>
        {editing ? (
          <form
            ref={renameBox}
            class="rename"
            onSubmit={(e) => {
              e.preventDefault();
              setEditing(false);
              if (title.trim() && title !== s.title) void app.rename(s.id, title);
            }}
          >
            <input
              aria-label={T.rename}
              value={title}
              autoFocus
              maxLength={200}
              onInput={(e) => setTitle((e.target as HTMLInputElement).value)}
              onKeyDown={(e) => e.key === "Escape" && setEditing(false)}
              onBlur={() => setEditing(false)}
            />
          </form>
        ) : (
          <button class="session-open" aria-current={active ? "page" : undefined} onClick={() => void app.openSession(toOpen())}>
            {busy && <span class="dot running" role="img" aria-label={T.dotRunning} title={T.dotRunning} />}
            {waiting && <span class="dot waiting" role="img" aria-label={T.dotWaiting} title={T.dotWaiting} />}
            {app.forkSources.value[s.id] && (
              <span class="fork-mark" title={forkSource ? `${T.forkOf} ${plainTitle(forkSource.title)}` : T.forkMark} aria-label={forkSource ? `${T.forkOf} ${plainTitle(forkSource.title)}` : T.forkMark}>
                <Icon name="fork" size={14} />
              </span>
            )}
            {s.snippet ? (
              <span class="session-text">
                <span class="session-title" title={shownTitle}>{shownTitle}</span>
                <span class="session-snippet muted small">{s.snippet}</span>
              </span>
            ) : (
              <span class="session-title" title={shownTitle}>{shownTitle}</span>
            )}
            {agent && (
              <span class={`agent-state ${agent.status}`} data-status={agent.status} title={`${agent.path} · ${agentLabel}`} aria-label={`${T.agentState}${T.colon}${agentLabel}`}>
                {agentLabel}
              </span>
            )}
            {versions > 1 && <span class="tag versions-count" title={T.versions}>{T.versionCount(versions)}</span>}
            {when && <time class="session-date muted small" dateTime={new Date(timeOf(s.updatedAt)).toISOString()}>{when}</time>}
          </button>
        )}
        <span class="session-actions">
          {!archived && depth === 0 && <MoveToGroup session={s} label={shownTitle} />}
          {!archived && (
            <button ref={renameButton} class="icon" title={T.rename} aria-label={`${T.rename} ${shownTitle}`} onClick={() => { setTitle(s.title); setEditing(true); }}>
              <Icon name="pencil" size={16} />
            </button>
          )}
          <button class="icon" title={archived ? T.unarchive : T.archive} aria-label={`${archived ? T.unarchive : T.archive} ${shownTitle}`} onClick={() => void app.archive(s.id, !archived)}>
            <Icon name={archived ? "restore" : "archive"} size={16} />
          </button>
          <button class="icon" title={T.delete} aria-label={`${T.delete} ${shownTitle}`} onClick={() => void app.ask(T.confirmDelete).then((ok) => ok && void app.remove(s.id))}>
            <Icon name="trash" size={16} />
          </button>
        </span>
      </div>
      {hitsShown && !editing && <VersionHits root={app.forks.root(s.id)} hits={node.hits!} />}
      {node.children.length > 0 && (
        <ul>
          {node.children.map((c) => (
            <SessionRow key={c.s.id} node={c} depth={depth + 1} />
          ))}
        </ul>
      )}
    </li>
  );
}

const DATE_NAMES = (): Record<string, string> => ({ today: T.today, week: T.thisWeek, older: T.older });

function SessionSection({ section, onEditProject }: { section: Section<Node>; onEditProject: (g: GroupRecord) => void }) {
  const app = useApp();
  const record = section.groupId ? app.groups.value?.groups.find((g) => g.id === section.groupId) : undefined;
  const named = section.kind === "group" || section.kind === "project";
  const name = named ? section.name || T.untitledSession : DATE_NAMES()[section.kind]!;
  const headId = `section-${section.key.replace(/[^\w-]/g, "_")}`;
  const folded = section.collapsed;
  return (
    <section class={`session-section ${section.kind}`} aria-labelledby={headId}>
      <h3 class="section-head" id={headId} data-focus-row>
        {named ? (
          <button
            class="section-toggle"
            aria-expanded={!folded}
            title={folded ? T.unfoldGroup : T.foldGroup}
            onClick={() => void app.changeGroups({ action: "collapse", groupId: section.groupId!, collapsed: !folded })}
          >
            <Icon name={folded ? "chevronRight" : "chevronDown"} size={14} />
            {section.kind === "project" && <Icon name="folder" size={14} />}
            <span class="section-name">{name}</span>
            <span class="muted small section-count">{section.nodes.length}</span>
          </button>
        ) : (
          <span class="section-name">{name}</span>
        )}
        {record && <GroupActions group={record} onEditProject={() => onEditProject(record)} />}
        {section.kind === "project" && (
          <button class="icon" title={T.newInProject} aria-label={`${T.newInProject}${T.colon}${name}`} onClick={() => void app.newSession(undefined, section.groupId)}>
            <Icon name="plus" size={14} />
          </button>
        )}
      </h3>
      {!folded && section.nodes.length > 0 && (
        <ul class="tree" role="list">
          {section.nodes.map((n) => (
            <SessionRow key={n.s.id} node={n} depth={0} />
          ))}
        </ul>
      )}
    </section>
  );
}

/**
 * A session row that goes away while the focus is in it (archived, deleted, restored) would
 * leave the focus on the page's body: it moves to the row now in its place, or the one above,
 * or the New session button when the list is empty.
 */
function useRowFocusKept(aside: { current: HTMLElement | null }, list: unknown) {
  const at = useRef<number | null>(null);
  useEffect(() => {
    const onFocus = (e: FocusEvent) => {
      const box = aside.current;
      const row = box && e.target instanceof Element && box.contains(e.target) ? e.target.closest(".session") : null;
      at.current = row ? Array.from(box!.querySelectorAll(".session-open")).indexOf(row.querySelector(".session-open")!) : null;
    };
    document.addEventListener("focusin", onFocus);
    return () => document.removeEventListener("focusin", onFocus);
  }, []);
  useEffect(() => {
    const box = aside.current;
    if (!box || at.current === null || at.current < 0 || !focusLost()) return;
    const rows = box.querySelectorAll<HTMLElement>(".session-open");
    (rows[Math.min(at.current, rows.length - 1)] ?? box.querySelector<HTMLElement>(".sidebar-head button"))?.focus();
  }, [list]);
}

export function Sidebar() {
  const app = useApp();
  const [filter, setFilter] = useState("");
  const [dialog, setDialog] = useState<{ kind: "group" | "project"; project?: GroupRecord } | null>(null);
  useFocusBack(!!dialog);
  const archived = app.showArchived.value;
  const list = archived ? app.archived.value : app.sessions.value;
  const q = filter.trim();
  const aside = useRef<HTMLElement>(null);
  useRowFocusKept(aside, list);
  useDrawer(app, aside);
  useEffect(() => {
    // The archived view has no server search; it filters what it shows.
    if (archived) return;
    const t = setTimeout(() => void app.searchSessions(q), q ? SEARCH_DELAY_MS : 0);
    return () => clearTimeout(t);
  }, [q, archived]);
  const search = app.search.value;
  const server = !archived && q && search && search.keyword === q && search.state !== "failed" ? search : null;
  const lower = q.toLowerCase();
  const shown = server
    ? server.sessions
    : q ? list.filter((s) => s.title.toLowerCase().includes(lower) || s.workdir.toLowerCase().includes(lower)) : list;
  const tree: Node[] = q ? searchTree(shown, app) : conversationTree(shown, app);
  const waitingIds = new Set([app.approvals.value, app.questions.value, app.configCards.value, app.attachmentReads.value].flatMap((l) => l.map((r) => r.sessionId)));
  // The legend is there whenever a row shows a dot.
  const dots = list.some((s) => !!app.running.value[s.id] || waitingIds.has(s.id));
  const status = !q || archived ? "" : server?.state === "running" ? T.searching
    : search?.keyword === q && search.state === "failed" ? `${T.searchFailed}${T.colon}${serverText(search.error ?? "")}` : "";
  return (
    <aside ref={aside} class="sidebar" aria-label={T.sessions}>
      <div class="sidebar-head">
        <button class="primary wide" onClick={() => void app.newSession()}>
          <Icon name="plus" /> {T.newSession}
        </button>
        <button
          class="icon"
          title={T.pickWorkspace}
          aria-label={T.newSessionPicking}
          onClick={async () => {
            const dir = await app.guard(() => app.client.command("desktop_pick_directory", {}));
            if (typeof dir === "string" && dir) void app.newSession(dir);
          }}
        >
          <Icon name="folder" />
        </button>
      </div>
      <input id="session-search" class="search" type="search" aria-label={T.searchSessions} placeholder={T.searchSessions} value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
      <p class="search-status muted small" role="status" aria-live="polite">{status}</p>
      {app.groups.value && !archived && !q && (
        <div class="group-tools">
          <button type="button" class="link" onClick={() => setDialog({ kind: "group" })}>{T.newGroup}</button>
          <button type="button" class="link" onClick={() => setDialog({ kind: "project" })}>{T.newProject}</button>
        </div>
      )}
      {dialog && <GroupDialog kind={dialog.kind} project={dialog.project} onClose={() => setDialog(null)} />}
      <h2 class="sidebar-title">{q && !archived ? T.searchResults : archived ? T.archived : T.sessions}</h2>
      {tree.length === 0 && !(server && server.state === "running") && <p class="muted pad">{q ? T.noMatches : T.noSessions}</p>}
      {q || archived ? (
        <ul class="tree" role="list">
          {tree.map((n) => (
            <SessionRow key={n.s.id} node={n} depth={0} />
          ))}
        </ul>
      ) : (
        <div class="session-sections">
          {arrange(tree, app.groups.value, new Date()).map((section) => (
            <SessionSection key={section.key} section={section} onEditProject={(g) => setDialog({ kind: "project", project: g })} />
          ))}
        </div>
      )}
      {dots && (
        <p class="dot-legend muted small" aria-label={T.dotLegend}>
          <span><span class="dot running" aria-hidden="true" /> {T.dotRunning}</span>
          <span><span class="dot waiting" aria-hidden="true" /> {T.dotWaiting}</span>
        </p>
      )}
      <button
        class="link toggle-archived"
        onClick={async () => {
          app.showArchived.value = !archived;
          await app.refreshSessions();
        }}
      >
        {archived ? T.showActive : T.showArchived}
      </button>
    </aside>
  );
}
