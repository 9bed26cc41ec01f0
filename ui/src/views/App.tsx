// The main window: navigation rail, session sidebar, the conversation and its side panels.
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import type { AppState, Panel, View } from "../state/app";
import { T, serverText } from "../texts";
import { Icon } from "./icons";
import { Cards, waitingCards } from "./Cards";
import { Composer } from "./Composer";
import { AppContext, useApp } from "./context";
import { ContextGauge } from "./ContextGauge";
import { MemoryView } from "./Memory";
import { SkillsView } from "./Skills";
import { PluginsView } from "./Plugins";
import { ChangesPanel, FilesPanel, GitPanel } from "./Panels";
import { CommandsPanel } from "./Commands";
import { PreferencesView } from "./Preferences";
import { ProviderForm, ProvidersView, emptyForm } from "./Providers";
import { GoalView } from "./Goal";
import { QueueView, RecoveryBanner } from "./Queue";
import { StartNotices } from "./StartNotices";
import { Sidebar, closesDrawer } from "./Sidebar";
import { plainTitle } from "../state/sessionList";
import { Transcript } from "./Transcript";
import { VersionSwitch } from "./Versions";
import { UsageView } from "./Usage";
import { MailView } from "./Mail";
import { ChannelsView } from "./Channels";
import { SchedulesView } from "./Schedules";
import { ShortcutList, windowShortcut } from "./Shortcuts";
import { ConfirmDialog } from "./ConfirmDialog";
import { useFocusBack } from "./focusBack";
import { listenForQuitQuestion, quit } from "../state/quit";

const NAV = (): [View, string, string][] => [
  ["chat", T.chat, "chat"],
  ["providers", T.providers, "server"],
  ["usage", T.usage, "chart"],
  ["memory", T.memory, "brain"],
  ["skills", T.skills, "book"],
  ["plugins", T.plugins, "plug"],
  ["schedules", T.schedules, "clock"],
  ["mail", T.mail, "mail"],
  ["channels", T.channels, "antenna"],
  ["preferences", T.preferences, "sliders"],
];
// A subsystem's place in the rail comes with its view; none is shown before that.
function Rail() {
  const app = useApp();
  return (
    <nav class="rail" aria-label={T.navigation}>
      {NAV().map(([v, label, icon]) => (
        <button key={v} class={app.view.value === v ? "active" : ""} aria-current={app.view.value === v ? "page" : undefined} title={label} aria-label={label} onClick={() => (app.view.value = v)}>
          <Icon name={icon} size={20} />
        </button>
      ))}
      <span class="grow" />
      <button class="rail-shortcuts" title={`${T.shortcuts} (Ctrl+/)`} aria-label={T.shortcuts} aria-keyshortcuts="Control+/" onClick={() => (app.shortcutsOpen.value = true)}>
        <Icon name="keyboard" size={20} />
      </button>
      <button class="rail-quit" title={`${T.quitApp} (Ctrl+Q)`} aria-label={T.quitApp} aria-keyshortcuts="Control+Q" onClick={() => void quit(app)}>
        <Icon name="power" size={20} />
      </button>
    </nav>
  );
}

const PANELS = (): [Panel, string, string][] => [["changes", T.changes, "diff"], ["files", T.files, "folder"], ["git", T.git, "fork"], ["commands", T.commands, "terminal"]];

/**
 * The first start without any service: the form itself, so that one save leads to a working
 * chat. It takes the focus from the message box, which cannot send yet, unless the user has
 * already put it somewhere else.
 */
function Onboarding() {
  const app = useApp();
  const box = useRef<HTMLElement>(null);
  useEffect(() => {
    const a = document.activeElement;
    if (a && a !== document.body && a.id !== "composer-text") return;
    box.current?.querySelector<HTMLElement>("input, select, textarea")?.focus();
  }, []);
  return (
    <div class="empty onboard">
      <section ref={box} class="onboard-box" aria-labelledby="onboard-title">
        <h2 id="onboard-title">{T.needProvider}</h2>
        <ProviderForm initial={emptyForm()} onSaved={(p) => void app.startChatWith(p)} submitLabel={T.saveAndChat} needModels />
      </section>
    </div>
  );
}

function ChatView() {
  const app = useApp();
  const sid = app.currentId.value;
  const s = app.current.value;
  const panel = app.panel.value;
  // A side panel shares the window with the conversation (or lies over it where the window is
  // too narrow for both); the window's size stays the user's.
  useFocusBack(!!sid && panel !== "none");
  // A version of a conversation is titled as the conversation: its first version's title.
  const first = sid ? app.sessions.value.find((x) => x.id === app.conversationOf(sid)) : undefined;
  const title = (first ?? s) && plainTitle((first ?? s)!.title);
  // A card waiting for an answer holds up the turn: the transcript yields it more room.
  const waiting = Object.values(waitingCards(app)).some((list) => list.length > 0);
  const onboarding = !sid && app.providersLoaded.value && app.providers.value.length === 0;
  return (
    <div class="chat">
      <main class={`conversation${waiting ? " waiting" : ""}`} aria-label={T.chat}>
        <header class="conv-head">
          <button class="icon sidebar-toggle" aria-label={T.sessions} aria-expanded={app.sidebarOpen.value} onClick={() => (app.sidebarOpen.value = !app.sidebarOpen.value)}>
            <Icon name="chat" />
          </button>
          <h1 class="conv-title">{title || (sid ? T.untitledSession : T.appName)}</h1>
          {sid && <VersionSwitch sessionId={sid} />}
          {s?.workdir && <span class="muted small workdir" title={s.workdir}>{s.workdir}</span>}
          <span class="grow" />
          {sid && <ContextGauge sessionId={sid} />}
          {sid && (
            <div class="panel-toggles" role="group" aria-label={T.panels}>
              {PANELS().map(([p, label, icon]) => (
                <button key={p} aria-pressed={panel === p} class={panel === p ? "active" : ""} title={label} onClick={() => (app.panel.value = panel === p ? "none" : p)}>
                  <Icon name={icon} size={16} />
                  <span class="toggle-label">{label}</span>
                </button>
              ))}
            </div>
          )}
        </header>
        <StartNotices />
        <RecoveryBanner />
        {sid ? (
          <Transcript key={sid} model={app.transcript(sid)} />
        ) : !app.providersLoaded.value ? (
          <div class="empty" />
        ) : onboarding ? (
          <Onboarding />
        ) : (
          <div class="empty">{T.emptyTranscript}</div>
        )}
        <GoalView />
        <QueueView />
        <Cards />
        {/* A message box that cannot send yet would only take the form's room. */}
        {!onboarding && <Composer />}
      </main>
      {sid && panel !== "none" && (
        <aside class="panel" aria-label={PANELS().find(([p]) => p === panel)?.[1]}>
          <header class="panel-head">
            <h2>{PANELS().find(([p]) => p === panel)?.[1]}</h2>
            <button class="icon" aria-label={T.close} onClick={() => (app.panel.value = "none")}>
              <Icon name="close" />
            </button>
          </header>
          {panel === "changes" && <ChangesPanel sessionId={sid} />}
          {panel === "files" && <FilesPanel sessionId={sid} />}
          {panel === "git" && <GitPanel sessionId={sid} />}
          {panel === "commands" && <CommandsPanel sessionId={sid} />}
        </aside>
      )}
    </div>
  );
}

function Toasts() {
  const app = useApp();
  const box = useRef<HTMLDivElement>(null);
  // Beside a side panel the toasts stay over the conversation, off the panel's own tools; below
  // the conversation's header and the banners under it (their buttons stay free, also of a
  // banner that comes while a toast is shown) and above the message box.
  const shown = app.toasts.value.length > 0;
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || !shown) return;
    const place = () => {
      const aside = document.querySelector("aside.panel");
      const beside = !!aside && getComputedStyle(aside).position !== "absolute";
      el.style.right = beside ? `${Math.max(0, window.innerWidth - aside!.getBoundingClientRect().left) + 16}px` : "";
      const bars = Array.from(document.querySelectorAll(".conversation > .conv-head, .conversation > .start-notices, .conversation > .banner"));
      const top = bars.reduce((low, b) => Math.max(low, b.getBoundingClientRect().bottom), 0);
      const composer = document.querySelector(".conversation > .composer")?.getBoundingClientRect().top;
      el.style.top = top > 0 ? `${top + 8}px` : "";
      el.style.maxHeight = top > 0 && composer ? `${Math.max(0, composer - top - 16)}px` : "";
    };
    place();
    window.addEventListener("resize", place);
    // Banners come and go as the conversation's own children: only those changes are watched.
    const conversation = document.querySelector(".conversation");
    const watch = new MutationObserver(place);
    if (conversation) watch.observe(conversation, { childList: true });
    return () => {
      window.removeEventListener("resize", place);
      watch.disconnect();
    };
  }, [shown, app.view.value, app.panel.value]);
  return (
    <div ref={box} class="toasts" role="status" aria-live="polite">
      {app.toasts.value.map((t) => (
        <div key={t.id} class={`toast${t.cause ? " explained" : ""}${t.failure ? " failure" : ""}`}>
          <div>{serverText(t.text)}</div>
          {t.cause && <div class="small">{t.cause}</div>}
          {t.button && (
            <button type="button" class="link" onClick={t.button.run}>
              {t.button.label}
            </button>
          )}
          {t.action && (
            <button
              type="button"
              class="link"
              onClick={() => {
                app.dismissToast(t.id);
                app.act(t.action!);
              }}
            >
              {T.openProviders}
            </button>
          )}
        </div>
      ))}
    </div>
  );
}

/**
 * A link the user followed opens in the system's browser; where none could open it, the desktop
 * says so and the page tells the user, with the address to copy.
 */
function listenForUnopenedLinks(app: AppState) {
  return app.client.listen<{ url?: unknown; unhandled?: unknown; reason?: unknown }>("tovira://link-unopened", (e) => {
    if (!e || typeof e.url !== "string") return;
    const url = e.url;
    const why = e.unhandled === true || typeof e.reason !== "string" || !e.reason ? T.noBrowser : e.reason;
    app.toast(T.linkUnopened(url, why), true, { label: T.copyLink, run: () => void navigator.clipboard?.writeText(url).then(() => app.toast(T.copied), () => undefined) });
  });
}

/**
 * Esc closes the side panel when the focus is in it, or when no turn runs (Esc stops a running
 * turn from anywhere else) and the key is not the one leaving another field, a menu or a dialog.
 */
function closesPanel(app: AppState) {
  if (app.panel.value === "none") return false;
  const at = document.activeElement;
  if (at?.closest("aside.panel")) return true;
  if (app.currentRunning.value) return false;
  return at?.id === "composer-text" || !at?.closest("input, textarea, select, [role=dialog], [role=menu], [role=alertdialog]");
}

function Shell() {
  const app = useApp();
  const view = app.view.value;
  const { theme, fontSize } = app.settings.value;
  useEffect(() => {
    const root = document.documentElement;
    if (theme === "light" || theme === "dark") root.dataset["theme"] = theme;
    else delete root.dataset["theme"];
    root.style.fontSize = typeof fontSize === "number" && fontSize >= 10 && fontSize <= 32 ? `${fontSize}px` : "";
  }, [theme, fontSize]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (windowShortcut(app, e)) return;
      if (e.key !== "Escape" || e.defaultPrevented || view !== "chat") return;
      // The session drawer lies over everything else, so it is the first to go.
      if (closesDrawer(app)) {
        e.preventDefault();
        app.sidebarOpen.value = false;
      } else if (closesPanel(app)) {
        e.preventDefault();
        app.panel.value = "none";
      } else if (app.currentRunning.value) void app.stop();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [view]);
  useEffect(() => listenForQuitQuestion(app), []);
  useEffect(() => listenForUnopenedLinks(app), []);
  return (
    <div class={`app${app.sidebarOpen.value ? " sidebar-open" : ""}`}>
      <Rail />
      {view === "chat" && <Sidebar />}
      {view === "chat" && <ChatView />}
      {view === "providers" && <ProvidersView />}
      {view === "preferences" && <PreferencesView />}
      {view === "usage" && <UsageView />}
      {view === "memory" && <MemoryView />}
      {view === "skills" && <SkillsView />}
      {view === "plugins" && <PluginsView />}
      {view === "schedules" && <SchedulesView />}
      {view === "mail" && <MailView />}
      {view === "channels" && <ChannelsView />}
      <Toasts />
      <ShortcutList />
      <ConfirmDialog />
    </div>
  );
}

export function App({ app }: { app: AppState }) {
  return (
    <AppContext.Provider value={app}>
      <Shell />
    </AppContext.Provider>
  );
}
