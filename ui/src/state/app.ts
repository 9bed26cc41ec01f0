// Application state shared by the views, and the reactions to the agent's notifications and
// requests. Views read signals and call the actions here; only this file writes the state.
// The views' other requests (settings pages, panels, cards) go through state/requests.ts,
// so no view sends a request itself.
import { signal, computed, batch } from "@preact/signals";
import type { AgentClient } from "../bridge/client";
import type {
  ApprovalRequest, AttachmentRequest, ConfigCard, ConfigValues, ContextStatus, DesktopSettings, GroupRequest, MemoryDocuments, MemoryScope, ProviderView, QuestionAnswer, QuestionRequest, SessionGroups, SessionSummary, TranscriptItem,
  UserMessageItem, WorkView, Goal, Json, AgentUpdate, QueueEntry,
} from "../bridge/protocol";
import { T, followLanguageSetting } from "../texts";
import { TranscriptModel, frameScheduler, type LiveItem, type Scheduler } from "./transcript";
import { explain, type ErrorAction, type ServiceHint } from "./errors";
import { Requests } from "./requests";
import { TurnErrors } from "./recovery";
import { Waiting } from "./waiting";
import { Drafts, type Draft } from "./drafts";
import { Forks } from "./forks";
import { askIn, type Asking } from "./asking";
import { plainTitle } from "./sessionList";
import { modelName, newRequestId } from "./names";
import { StopMarks, lastStoredId, stopNotice } from "./stops";

export type { Draft, DraftFile } from "./drafts";

export type View = "chat" | "providers" | "preferences" | "usage" | "memory" | "skills" | "plugins" | "schedules" | "mail" | "channels";
export type Panel = "none" | "changes" | "files" | "git" | "commands";

/** A note to the user; a failure is marked as one (it looks so, and tests tell it apart). */
export interface Toast { id: number; text: string; cause?: string; action?: ErrorAction; failure?: boolean; button?: ToastButton }
/** What a toast offers to do about what it says (take an archiving back, copy a link). */
export interface ToastButton { label: string; run: () => void }

/** The sidebar's server search: what was asked, what has come in so far, and how it ended. */
export interface SearchState {
  keyword: string;
  requestId: string;
  sessions: SessionSummary[];
  state: "running" | "done" | "failed";
  error?: string;
}

export { modelName, newRequestId } from "./names";

function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

const LAST_SESSION_KEY = "tovira.lastSession";

export class AppState {
  readonly view = signal<View>("chat");
  readonly panel = signal<Panel>("none");
  readonly sessions = signal<SessionSummary[]>([]);
  readonly archived = signal<SessionSummary[]>([]);
  /** The desktop's session groups and projects; null where the shell keeps none. */
  readonly groups = signal<SessionGroups | null>(null);
  /** The keyboard shortcut list is open. */
  readonly shortcutsOpen = signal(false);
  readonly showArchived = signal(false);
  /** narrow windows show the session list on demand */
  readonly sidebarOpen = signal(false);
  readonly currentId = signal<string | null>(null);
  /** session id → running turn id */
  readonly running = signal<Record<string, string>>({});
  readonly work = signal<Record<string, WorkView>>({});
  /**
   * session id → a sub-agent's state as the server last announced it. Every change is
   * announced, so this is newer than the state a listing carried.
   */
  readonly agents = signal<Record<string, AgentUpdate>>({});
  readonly approvals = signal<ApprovalRequest[]>([]);
  readonly questions = signal<QuestionRequest[]>([]);
  readonly configCards = signal<ConfigCard[]>([]);
  readonly attachmentReads = signal<AttachmentRequest[]>([]);
  readonly providers = signal<ProviderView[]>([]);
  /** the list has been asked for once: before that, an empty list says nothing */
  readonly providersLoaded = signal(false);
  readonly settings = signal<DesktopSettings>({});
  readonly toasts = signal<Toast[]>([]);
  /** The page's own question before an action that cannot be undone: true once confirmed. */
  readonly asking = signal<Asking | null>(null);
  readonly ask = (text: string, confirmLabel: string = T.delete) => askIn(this.asking, text, confirmLabel);
  /** the model service the settings page opens on, when a failure sent the user there */
  readonly providerFocus = signal<number | null>(null);
  /** the model the composer sends with new sessions */
  readonly model = signal<{ providerId: number; model: string } | null>(null);
  readonly search = signal<SearchState | null>(null);
  /** session id → its context usage, as last asked */
  readonly context = signal<Record<string, ContextStatus>>({});
  /** Forks and the versions of a conversation, as far as the page knows them (state/forks.ts). */
  readonly forks = new Forks();
  /** session id → the session it was forked from */
  get forkSources() {
    return this.forks.sources;
  }
  /**
   * Turns the user stopped. The server keeps a stopped turn's submission as of uncertain
   * outcome, like one a crash cut off; the user knows how it ended, so the page tells it as a
   * stop and dismisses that mark instead of offering to recover it.
   */
  readonly userStopped = signal<string[]>([]);
  /** where stopped turns ended, so a conversation drawn again from its history still tells them */
  readonly stops = new StopMarks();
  /** the errors failed turns ended with, so the banner tells a failure from an interruption */
  readonly turnErrors = new TurnErrors();
  /** turns whose completion has arrived: the event can overtake turn/start's reply */
  private readonly endedTurns = new Set<string>();
  /** moments for the figures: turn/start sent, first delta shown */
  readonly timings = { turnStartAt: 0, firstDeltaAt: 0 };

  private readonly transcripts = new Map<string, TranscriptModel>();
  /** session id ("" before there is one) → the unsent message, kept across restarts */
  readonly drafts = new Drafts();
  private toastId = 1;
  /** the user chose the composer's model (or opened a session with one): the default no longer overrides it */
  private modelPicked = false;
  private firstDeltaPending = false;

  readonly current = computed(() => {
    const id = this.currentId.value;
    return id ? this.sessions.value.find((s) => s.id === id) ?? this.archived.value.find((s) => s.id === id) ?? null : null;
  });
  /**
   * The default model of the desktop settings: scheduled tasks run with it and new chats start
   * with it. Null until it names a model of an enabled service.
   */
  readonly defaultModel = computed(() => {
    const { providerId, model } = this.settings.value;
    if (typeof providerId !== "number" || providerId <= 0 || typeof model !== "string" || !model) return null;
    const p = this.providers.value.find((x) => x.id === providerId && x.enabled);
    return p && p.models.some((m) => modelName(m) === model) ? { providerId, model } : null;
  });
  readonly currentRunning = computed(() => (this.currentId.value ? this.running.value[this.currentId.value] ?? null : null));
  readonly currentWork = computed(() => (this.currentId.value ? this.work.value[this.currentId.value] ?? null : null));

  /** The views' requests that are not application state (state/requests.ts). */
  readonly requests: Requests;
  /** work waiting with no turn of its session running: unfinished turns, held messages */
  readonly waiting: Waiting;

  constructor(readonly client: AgentClient, private readonly scheduler: Scheduler = frameScheduler) {
    this.requests = new Requests(client);
    this.waiting = new Waiting({
      client, running: this.running, work: this.work, turnErrors: this.turnErrors,
      ended: (turnId) => this.endedTurns.has(turnId),
      fail: (text) => this.fail(text),
      guard: (work) => this.guard(work),
      refreshWork: (id) => this.refreshWork(id),
    });
    // The drafts are written a moment after typing; a page that goes writes them at once.
    globalThis.addEventListener?.("pagehide", () => this.drafts.save());
    client.onNotification((method, params) => this.onNotification(method, params as never));
    client.onServerRequest((method, id, params) => this.onServerRequest(method, id, params as never));
  }

  /** A loaded session's items, oldest first, read without subscribing; empty when it is not loaded. */
  liveItems(sessionId: string): LiveItem[] {
    const t = this.transcripts.get(sessionId);
    if (!t) return [];
    return t.ids.peek().flatMap((id) => {
      const s = t.get(id);
      return s ? [s.peek()] : [];
    });
  }

  transcript(sessionId: string): TranscriptModel {
    let t = this.transcripts.get(sessionId);
    if (!t) this.transcripts.set(sessionId, (t = new TranscriptModel(this.scheduler)));
    return t;
  }

  draft(sessionId: string | null): Draft {
    return this.drafts.get(sessionId);
  }

  keepDraft(sessionId: string | null, d: Draft) {
    this.drafts.keep(sessionId, d);
  }

  /** The open session, remembered so that the next start of the page opens it again. */
  private rememberOpen(id: string | null) {
    try {
      if (id) globalThis.localStorage?.setItem(LAST_SESSION_KEY, id);
      else globalThis.localStorage?.removeItem(LAST_SESSION_KEY);
    } catch {
      // A window without storage starts without an open session.
    }
  }

  private lastOpen(): string | null {
    try {
      return globalThis.localStorage?.getItem(LAST_SESSION_KEY) ?? null;
    } catch {
      return null;
    }
  }

  /** A note; one that offers something to do about it stays a little longer. */
  toast(text: string, failure = false, button?: ToastButton) {
    const id = this.toastId++;
    const offered = button ? { button: { label: button.label, run: () => (this.dismissToast(id), button.run()) } } : {};
    this.toasts.value = [...this.toasts.value, { id, text, ...(failure ? { failure } : {}), ...offered }];
    setTimeout(() => this.dismissToast(id), button ? 10000 : 6000);
  }

  dismissToast(id: number) {
    this.toasts.value = this.toasts.value.filter((t) => t.id !== id);
  }

  /** A failure with its cause and next step when the page knows them; those stay longer. */
  fail(text: string, service: ServiceHint = this.service()) {
    const e = explain(text, service);
    if (!e.cause && !e.action) return this.toast(e.text, true);
    const id = this.toastId++;
    this.toasts.value = [...this.toasts.value, { id, ...e, failure: true }];
    setTimeout(() => this.dismissToast(id), 20000);
  }

  /** The model service the composer (and so the open session) uses. */
  service(providerId = this.model.value?.providerId): ServiceHint {
    const p = providerId === undefined ? undefined : this.providers.value.find((x) => x.id === providerId);
    return p ? { name: p.name, baseUrl: p.baseUrl || p.defaultBaseUrl || "" } : {};
  }

  /** The next step a failure offers. */
  act(action: ErrorAction) {
    if (action === "providers") {
      const id = this.model.value?.providerId;
      batch(() => {
        this.sidebarOpen.value = false;
        if (id !== undefined && this.providers.value.some((p) => p.id === id)) this.providerFocus.value = id;
        this.view.value = "providers";
      });
    }
  }

  /** Runs an action and shows its failure text instead of throwing. */
  async guard<T>(work: () => Promise<T>): Promise<T | undefined> {
    try {
      return await work();
    } catch (e) {
      this.fail(message(e));
      return undefined;
    }
  }

  async init() {
    await this.guard(() => this.client.rpc("initialize", { capabilities: { userInput: true } }));
    await Promise.all([this.refreshSessions(), this.refreshProviders(), this.loadSettings(), this.loadPending()]);
    // The session open when the page last ran, unless it is gone or something was opened meanwhile.
    const last = this.lastOpen();
    if (last && !this.currentId.value && this.sessions.value.some((s) => s.id === last)) await this.openSession(last);
  }

  /** Requests left waiting from before the page (re)loaded; a server without them has none. */
  async loadPending() {
    const quiet = <T,>(p: Promise<T>) => p.catch(() => undefined);
    const a = await quiet(this.client.rpc("approval/pending", {}));
    if (a?.approvals) this.approvals.value = a.approvals;
    const q = await quiet(this.client.rpc("question/pending", {}));
    if (q?.questions) this.questions.value = q.questions;
    const c = await quiet(this.client.rpc("configuration/pending", {}));
    // Expired cards are listed too; they cannot be answered any more.
    if (Array.isArray(c)) this.configCards.value = c.filter((card) => card && typeof card.id === "string" && !(card.expiresAt <= Date.now()));
  }

  async refreshSessions() {
    const r = await this.guard(() => this.client.rpc("session/list", {}));
    if (r) this.sessions.value = r.sessions ?? [];
    if (r) void this.forks.learn(this.sessions.value, this.client);
    // Forks join their source's group and deleted sessions leave theirs on the desktop's side.
    if (r) void this.refreshGroups();
    if (this.showArchived.value) {
      const a = await this.guard(() => this.client.rpc("session/listArchived", {}));
      if (a) this.archived.value = a.sessions ?? [];
    }
  }

  /** Quiet: a shell without session groups shows the plain list. */
  async refreshGroups() {
    try {
      this.groups.value = await this.client.command("desktop_groups", { request: null });
    } catch {
      /* no groups here */
    }
  }

  /** One change to the groups; the desktop answers the whole new content. */
  async changeGroups(request: GroupRequest) {
    const r = await this.guard(() => this.client.command("desktop_groups", { request }));
    if (r) this.groups.value = r;
    return !!r;
  }

  async refreshProviders() {
    const r = await this.guard(() => this.client.rpc("provider/list", {}));
    if (!r) return;
    batch(() => {
      this.providers.value = r.providers ?? [];
      this.providersLoaded.value = true;
    });
    this.pickStartModel();
  }

  /** The composer's model before the user picks one: the default model, else the first one listed. */
  private pickStartModel() {
    if (this.model.value && this.modelPicked) return;
    const d = this.defaultModel.value;
    if (d) {
      this.model.value = d;
      return;
    }
    if (this.model.value) return;
    const p = this.providers.value.find((p) => p.enabled && p.models.length > 0);
    if (p) this.model.value = { providerId: p.id, model: modelName(p.models[0]!) };
  }

  /** The default model is a desktop setting: scheduled tasks run with it. */
  async setDefaultModel(m: { providerId: number; model: string }) {
    const s = await this.guard(() => this.client.command("desktop_preferences", { patch: { providerId: m.providerId, model: m.model } }));
    if (s && typeof s === "object") this.applySettings(s);
    return !!s;
  }

  /** A service just set up: its first model chosen, and a new chat with it opened. */
  async startChatWith(p: ProviderView) {
    const first = p.models[0];
    if (!first) {
      this.view.value = "providers";
      return null;
    }
    this.model.value = { providerId: p.id, model: modelName(first) };
    this.modelPicked = true;
    return await this.newSession();
  }

  async loadSettings() {
    const s = await this.guard(() => this.client.command("desktop_preferences", {}));
    if (s && typeof s === "object") this.applySettings(s);
  }

  async saveSettings(patch: DesktopSettings) {
    const s = await this.guard(() => this.client.command("desktop_preferences", { patch }));
    if (s && typeof s === "object") this.applySettings(s);
  }

  /** The effective settings; the page's texts follow their interface language. */
  private applySettings(s: DesktopSettings) {
    batch(() => {
      this.settings.value = s;
      followLanguageSetting(s.language);
      this.pickStartModel();
    });
  }

  /**
   * Searches the stored sessions on the server. Partial hits stream in while it runs; a newer
   * keyword cancels the older search so its late hits never mix into the new list.
   */
  async searchSessions(keyword: string) {
    const prev = this.search.value;
    const k = keyword.trim();
    if (prev && prev.state === "running") void this.client.rpc("session/search/cancel", { requestId: prev.requestId }).catch(() => undefined);
    if (!k) {
      this.search.value = null;
      return;
    }
    const requestId = newRequestId();
    this.search.value = { keyword: k, requestId, sessions: [], state: "running" };
    try {
      const r = await this.client.rpc("session/search", { requestId, keyword: k });
      if (this.search.value?.requestId !== requestId) return;
      this.search.value = { keyword: k, requestId, sessions: r?.sessions ?? this.search.value.sessions, state: "done" };
    } catch (e) {
      if (this.search.value?.requestId !== requestId) return;
      this.search.value = { ...this.search.value, state: "failed", error: message(e) };
    }
  }

  private onSearchPartial(p: { requestId?: unknown; sessions?: unknown }) {
    const cur = this.search.value;
    if (!cur || cur.state !== "running" || p.requestId !== cur.requestId || !Array.isArray(p.sessions)) return;
    const seen = new Set(cur.sessions.map((s) => s.id));
    const add = (p.sessions as SessionSummary[]).filter((s) => s && typeof s.id === "string" && !seen.has(s.id));
    if (add.length) this.search.value = { ...cur, sessions: [...cur.sessions, ...add] };
  }

  /** A new session holding the open one's conversation up to and including `itemId`. */
  async fork(itemId?: string) {
    const id = this.currentId.value;
    if (!id) return null;
    const r = await this.guard(() => this.client.rpc("session/fork", { sessionId: id, ...(itemId ? { itemId } : {}) }));
    if (!r?.sessionId) return null;
    this.forks.note(r.sessionId, id);
    await this.refreshSessions();
    await this.openSession(r.sessionId);
    return r.sessionId;
  }

  /**
   * Sends `text` in place of the user message `userItemId`: a fork of the open session cut just
   * before that message, then a new turn in the fork. Editing a sent message and regenerating
   * an answer both come to this; the source session keeps its conversation as it was. Before
   * the first message there is nothing to fork, so that case starts a fresh session in the
   * same workspace.
   */
  async resendFrom(userItemId: string, text: string, images: string[] = []) {
    const id = this.currentId.value;
    if (!id || this.running.value[id]) return false;
    const items = this.liveItems(id);
    const at = items.findIndex((l) => l.item.id === userItemId);
    if (at < 0) return false;
    // A fork cuts at a message (user or agent), never at a tool item.
    const before = items
      .slice(0, at)
      .reverse()
      .find((l) => l.item.kind === "userMessage" || l.item.kind === "agentMessage");
    const workdir = this.sessions.value.find((s) => s.id === id)?.workdir;
    const target = before ? await this.fork(before.item.id) : await this.newSession(workdir || undefined);
    if (!target) return false;
    // The new session is the conversation's next version; the one it came from stays as it was.
    this.forks.noteVersion(target, id);
    const { ids, index } = this.forks.versions(target, this.sessions.value);
    this.toast(T.versionMade(index + 1, ids.length));
    return this.send(text, images);
  }

  /** The user message an answer replies to: the nearest one before it. */
  promptOf(agentItemId: string): UserMessageItem | null {
    const id = this.currentId.value;
    if (!id) return null;
    const items = this.liveItems(id);
    const at = items.findIndex((l) => l.item.id === agentItemId);
    for (let i = at - 1; i >= 0; i--) if (items[i]!.item.kind === "userMessage") return items[i]!.item as UserMessageItem;
    return null;
  }

  async refreshContext(id: string) {
    const r = await this.client.rpc("session/context", { sessionId: id }).catch(() => undefined);
    if (r && typeof r === "object") this.context.value = { ...this.context.value, [id]: r };
    else if (this.context.value[id]) {
      const next = { ...this.context.value };
      delete next[id];
      this.context.value = next;
    }
  }

  /** The memory documents: the global one, and the open session's workspace one when it has a workspace. */
  async readMemory(): Promise<MemoryDocuments> {
    const id = this.currentId.value;
    if (!id) return this.client.rpc("memory/read", {});
    // A session without a workspace still has the global memory to show.
    try {
      return await this.client.rpc("memory/read", { sessionId: id });
    } catch {
      return this.client.rpc("memory/read", {});
    }
  }

  /** Saves a memory document; the server refuses when it changed since `expected` was read. */
  saveMemory(scope: MemoryScope, content: string, expected: { content: string; exists: boolean }) {
    const id = this.currentId.value;
    return this.client.rpc("memory/save", {
      scope, content, expectedContent: expected.content, expectedExists: expected.exists,
      ...(id && scope === "workspace" ? { sessionId: id } : {}),
    });
  }

  /** The session that stands for `id`'s conversation in the list: its first version. */
  conversationOf(id: string): string {
    const root = this.forks.root(id);
    return this.sessions.value.some((s) => s.id === root) ? root : id;
  }

  async openSession(id: string) {
    this.forks.opened(id);
    batch(() => {
      this.sidebarOpen.value = false;
      this.currentId.value = id;
      this.view.value = "chat";
    });
    this.rememberOpen(id);
    const summary = this.sessions.value.find((s) => s.id === id);
    if (summary?.model) {
      const p = this.providers.value.find((p) => p.models.some((m) => m.split("=")[0] === summary.model));
      if (p) {
        this.model.value = { providerId: p.id, model: summary.model };
        this.modelPicked = true;
      }
    }
    const h = await this.guard(() => this.client.rpc("session/history", { sessionId: id }));
    // Only the open and the running sessions keep their transcripts in memory.
    for (const k of Array.from(this.transcripts.keys()))
      if (k !== id && !this.running.value[k]) this.transcripts.delete(k);
    const t = this.transcript(id);
    // A running turn's live items win over the stored history, unless nothing is shown yet.
    if (h && (!this.running.value[id] || t.size === 0)) t.load(this.stops.mark(h.items ?? []));
    void this.refreshContext(id);
    const w = await this.guard(() => this.client.rpc("session/work", { sessionId: id }));
    if (!w) return;
    this.setWork(id, w);
    // After a reload the page learns of a turn still running from the work view.
    const live = (w.pending ?? []).find((e) => e.state === "running");
    if (live && !this.running.value[id]) this.running.value = { ...this.running.value, [id]: live.turnId };
  }

  /** A new session, in a directory or in a project (which picks its directory). */
  async newSession(workdir?: string, projectId?: string) {
    const m = this.model.value;
    const s = await this.guard(() =>
      this.client.rpc("session/start", { ...(workdir ? { workdir } : {}), ...(projectId ? { projectId } : {}), ...(m ? { model: m } : {}) }));
    if (!s) return null;
    await this.refreshSessions();
    this.transcript(s.sessionId).load([]);
    batch(() => {
      this.currentId.value = s.sessionId;
      this.view.value = "chat";
    });
    this.rememberOpen(s.sessionId);
    return s.sessionId;
  }

  /** The current session, started when there is none yet. */
  async ensureSession(): Promise<string | null> {
    return this.currentId.value ?? (await this.newSession());
  }

  async send(text: string, images: string[] = [], claims: { id: string; claimToken: string }[] = [], audioPaths: string[] = []) {
    const id = await this.ensureSession();
    if (!id) return false;
    this.transcript(id).sent.value++;
    const busy = !!this.running.value[id];
    // A new message moves on from what the last turn left unfinished: its marks are settled.
    if (!busy) await this.waiting.settle(id);
    const requestId = newRequestId();
    this.timings.turnStartAt = performance.now();
    this.firstDeltaPending = true;
    const r = await this.guard(() =>
      this.client.rpc("turn/start", { sessionId: id!, text, requestId, ...(images.length ? { images } : {}), ...(claims.length ? { attachmentClaims: claims } : {}), ...(audioPaths.length ? { audioPaths } : {}), ...(busy ? { mode: "queue" as const } : {}) }));
    if (!r) return false;
    // A short turn can end before its reply reaches the page; it is not running any more.
    if (!r.queued && !this.endedTurns.has(r.turnId)) this.running.value = { ...this.running.value, [id]: r.turnId };
    return true;
  }

  /** The composer's model: new sessions start with it, and the open session switches to it. */
  async chooseModel(m: { providerId: number; model: string }) {
    this.model.value = m;
    this.modelPicked = true;
    const id = this.currentId.value;
    if (!id || this.running.value[id]) return;
    const r = await this.guard(() => this.client.rpc("session/configure", { sessionId: id, model: m }));
    if (r) await this.refreshSessions();
  }

  async stop() {
    const id = this.currentId.value;
    if (!id) return;
    const turnId = this.running.value[id];
    if (!turnId) return;
    if (!this.userStopped.value.includes(turnId)) this.userStopped.value = [...this.userStopped.value, turnId];
    const r = (await this.guard(() => this.client.rpc("turn/interrupt", { sessionId: id, turnId }))) as { interrupted?: boolean } | undefined;
    // Nothing was running there after all (a row left by a crash): the page stops waiting.
    if (r && r.interrupted === false && this.running.value[id] === turnId) {
      const next = { ...this.running.value };
      delete next[id];
      this.running.value = next;
      this.transcript(id).settle();
    }
  }

  async rename(id: string, title: string) {
    const r = await this.guard(() => this.client.rpc("session/rename", { sessionId: id, title }));
    if (r) await this.refreshSessions();
  }

  async archive(id: string, archived: boolean) {
    const open = this.currentId.value;
    const title = plainTitle(this.sessions.value.find((s) => s.id === id)?.title ?? "") || T.untitledSession;
    const r = await this.guard(() => this.client.rpc("session/archive", { sessionId: id, archived }));
    if (!r) return;
    // Archived by one press, taken back by one: the session (and the one that was open) returns.
    const back = () => void this.archive(id, false).then(() => (open && r.sessions.includes(open) ? this.openSession(open) : undefined));
    if (archived) this.toast(T.sessionArchived(title), false, { label: T.undo, run: back });
    if (this.currentId.value && r.sessions.includes(this.currentId.value) && archived) {
      this.currentId.value = null;
      this.rememberOpen(null);
    }
    await this.refreshSessions();
    const a = await this.guard(() => this.client.rpc("session/listArchived", {}));
    if (a) this.archived.value = a.sessions ?? [];
  }

  async remove(id: string) {
    const r = await this.guard(() => this.client.rpc("session/delete", { sessionId: id }));
    if (!r) return;
    if (this.currentId.value && r.deleted.includes(this.currentId.value)) {
      this.currentId.value = null;
      this.rememberOpen(null);
    }
    for (const d of r.deleted) this.transcripts.delete(d);
    this.drafts.forget(r.deleted);
    this.forks.forget(r.deleted);
    await this.refreshSessions();
    if (this.showArchived.value) {
      const a = await this.guard(() => this.client.rpc("session/listArchived", {}));
      if (a) this.archived.value = a.sessions ?? [];
    }
  }

  async editQueued(entry: { requestId: string; payload: { text?: string } }, text: string) {
    const id = this.currentId.value;
    if (!id) return;
    await this.guard(() =>
      this.client.rpc("session/queueEdit", { sessionId: id, requestId: entry.requestId, text, expectedText: entry.payload.text ?? "" }));
    await this.refreshWork(id);
  }

  /** Queued messages: "dismiss" drops one, "steer" sends it into the running turn. */
  async queueAction(requestId: string, action: "dismiss" | "steer" | "resume") {
    const id = this.currentId.value;
    if (!id) return;
    await this.guard(() => this.client.rpc("session/recover", { sessionId: id, action, requestId }));
    await this.refreshWork(id);
  }

  async refreshWork(id: string) {
    const w = await this.guard(() => this.client.rpc("session/work", { sessionId: id }));
    if (w) this.setWork(id, w);
  }

  async answerApproval(req: ApprovalRequest, approved: boolean, forSession = false) {
    this.approvals.value = this.approvals.value.filter((a) => a.id !== req.id);
    await this.guard(() => this.client.answerApproval(req.id, approved, forSession));
  }

  async answerQuestion(req: QuestionRequest, answer: QuestionAnswer) {
    this.questions.value = this.questions.value.filter((q) => q.id !== req.id);
    await this.guard(() => this.client.answerQuestion(req.id, answer));
  }

  /**
   * Confirms or cancels a configuration card. A refused answer leaves the card pending, so the
   * user can correct the form; the failure text is returned for the card to show.
   */
  async answerConfiguration(card: ConfigCard, answer: { cancel: true } | { values: ConfigValues }): Promise<{ ok: true; text: string } | { ok: false; error: string }> {
    try {
      const r = await this.client.answerConfiguration(card.id, answer);
      this.configCards.value = this.configCards.value.filter((c) => c.id !== card.id);
      const text = r && typeof r.text === "string" ? r.text : "";
      if (text) this.toast(text);
      return { ok: true, text };
    } catch (e) {
      return { ok: false, error: message(e) };
    }
  }

  /** A phone attachment read is answered with a response frame: here, the user's refusal. */
  async refuseAttachment(req: AttachmentRequest) {
    this.attachmentReads.value = this.attachmentReads.value.filter((a) => a.id !== req.id);
    await this.guard(() => this.client.respond({ jsonrpc: "2.0", id: req.id, error: { code: -32000, message: T.attachmentRefused } }));
  }

  private setGoal(id: string, goal: Goal | null) {
    const cur = this.work.value[id] ?? { sessionId: id, pending: [], queuedRequestIds: [], goal: null };
    this.work.value = { ...this.work.value, [id]: { ...cur, goal } };
  }

  /** The session's goal from the user: a new one, or a change (status, budgets). */
  async saveGoal(sessionId: string, goal: Json) {
    const g = await this.guard(() => this.client.rpc("goal/set", { sessionId, goal }));
    if (g !== undefined) this.setGoal(sessionId, g);
  }
  async changeGoal(sessionId: string, update: Json) {
    const g = await this.guard(() => this.client.rpc("goal/update", { sessionId, update }));
    if (g !== undefined) this.setGoal(sessionId, g);
  }

  private setWork(id: string, w: WorkView) {
    this.work.value = { ...this.work.value, [id]: w };
    if (w && typeof w.forkSourceId === "string") this.forks.note(id, w.forkSourceId);
  }

  private onNotification(method: string, p: Record<string, unknown> & { sessionId?: string; turnId?: string }) {
    const sid = p.sessionId;
    switch (method) {
      case "turn/started":
        if (sid && p.turnId) this.running.value = { ...this.running.value, [sid]: p.turnId };
        break;
      case "turn/completed": {
        if (!sid) break;
        if (typeof p.turnId === "string") {
          this.endedTurns.add(p.turnId);
          if (this.endedTurns.size > 256) this.endedTurns.delete(this.endedTurns.values().next().value as string);
        }
        const next = { ...this.running.value };
        delete next[sid];
        this.running.value = next;
        const t = this.transcript(sid);
        t.settle();
        // A turn's failure (or its interruption) stays with the conversation it ended.
        const stopped = p.error === T.interrupted && !!p.turnId && this.userStopped.value.includes(p.turnId);
        if (stopped) {
          this.stops.note(lastStoredId(t.ids.value, (id) => t.get(id)?.value.item.kind));
          t.complete(stopNotice(`end_${p.turnId!}`));
        }
        else if (typeof p.error === "string" && p.error)
          t.complete({ id: `end_${String(p.turnId ?? Date.now())}`, kind: "notice", text: p.error, error: true } as TranscriptItem);
        if (typeof p.error === "string" && p.error && p.error !== T.interrupted && typeof p.turnId === "string")
          this.turnErrors.record(p.turnId, p.error);
        if (stopped) void this.waiting.afterStop(sid, p.turnId!);
        void this.refreshSessions();
        if (sid === this.currentId.value) void this.refreshContext(sid);
        break;
      }
      case "session/searchPartial":
        this.onSearchPartial(p as { requestId?: unknown; sessions?: unknown });
        break;
      case "item/started":
        if (sid) this.transcript(sid).start(p.item as TranscriptItem);
        break;
      case "item/delta":
        if (sid && typeof p.itemId === "string" && typeof p.delta === "string") {
          this.transcript(sid).delta(p.itemId, p.delta);
          if (this.firstDeltaPending) {
            this.firstDeltaPending = false;
            this.scheduler(() => (this.timings.firstDeltaAt = performance.now()));
          }
        }
        break;
      case "item/completed":
        if (sid) this.transcript(sid).complete(p.item as TranscriptItem);
        break;
      case "session/queueUpdated":
        if (sid) this.setWork(sid, p as unknown as WorkView);
        break;
      case "session/agentUpdated":
        if (sid && typeof p.agentStatus === "string") this.onAgentUpdated(p as unknown as AgentUpdate);
        break;
      case "session/workUpdated":
        if (sid && "goal" in p) this.setGoal(sid, (p.goal ?? null) as Goal | null);
        break;
      case "host/requestCancelled": {
        const id = p.id as string;
        this.approvals.value = this.approvals.value.filter((a) => a.id !== id);
        this.questions.value = this.questions.value.filter((q) => q.id !== id);
        this.configCards.value = this.configCards.value.filter((c) => c.id !== id);
        this.attachmentReads.value = this.attachmentReads.value.filter((a) => a.id !== id);
        break;
      }
    }
  }

  /** A sub-agent the list does not hold yet (it was just spawned) brings the list anew. */
  private onAgentUpdated(update: AgentUpdate) {
    this.agents.value = { ...this.agents.value, [update.sessionId]: update };
    if (!this.sessions.value.some((s) => s.id === update.sessionId)) void this.refreshSessions();
  }

  /** A session's sub-agent path and state, the latest announced over the listed one. */
  agentOf(s: SessionSummary): { path: string; status: string } | undefined {
    // An archived tree's agents are retired: what was last heard of them is over.
    if (s.archivedAt) return undefined;
    const a = this.agents.value[s.id];
    if (a) return { path: a.agentPath, status: a.agentStatus };
    return s.agentStatus ? { path: s.agentPath ?? "", status: s.agentStatus } : undefined;
  }

  private onServerRequest(method: string, id: string, params: Record<string, unknown>) {
    if (method === "approval/request") {
      const req = { ...params, id } as ApprovalRequest;
      this.approvals.value = [...this.approvals.value.filter((a) => a.id !== id), req];
    } else if (method === "userInput/request") {
      const req = { ...params, id } as QuestionRequest;
      this.questions.value = [...this.questions.value.filter((q) => q.id !== id), req];
    } else if (method === "appConfig/request") {
      const card = { ...params, id } as ConfigCard;
      if (!Array.isArray(card.fields)) card.fields = [];
      this.configCards.value = [...this.configCards.value.filter((c) => c.id !== id), card];
    } else if (method === "attachment/request") {
      const req = { ...params, id } as AttachmentRequest;
      this.attachmentReads.value = [...this.attachmentReads.value.filter((a) => a.id !== id), req];
    }
  }
}
