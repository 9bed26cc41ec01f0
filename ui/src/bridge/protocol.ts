// Method, notification and server-request shapes the page exchanges with the agent server.
// Written once here; every view imports its types from this file.

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };

export interface SessionSummary {
  id: string;
  title: string;
  workdir: string;
  model: string;
  /** display times as the server writes them (older builds sent milliseconds) */
  createdAt: number | string;
  updatedAt: number | string;
  turnCount: number;
  parentId?: string;
  /** a sub-agent's path in its collaboration tree ("/root/name") and its state there */
  agentPath?: string;
  agentStatus?: AgentStatus;
  archivedAt?: number;
  snippet?: string;
  matchItemId?: string;
}

/** A sub-agent's state as the collaboration hub names it. */
export type AgentStatus = "running" | "completed" | "errored" | "interrupted";

/** What the server tells of a sub-agent each time its state changes. */
export interface AgentUpdate { sessionId: string; parentId: string; agentPath: string; agentStatus: AgentStatus }

export interface SessionObject {
  sessionId: string;
  model: string | null;
  reasoningEffort: string;
  tools: string[];
  providerId?: number;
  workspace?: string;
  turnId?: string;
}

export interface ModelRef {
  providerId?: number;
  model: string;
  reasoningEffort?: string;
}

export type ApprovalPolicy = "auto" | "on-write" | "always" | "never" | "bypass";

export interface UserMessageItem {
  id: string; kind: "userMessage"; text: string; at?: number; images?: string[]; requestId?: string;
  references?: { id: string; title: string }[] | null;
}
export interface AgentMessageItem { id: string; kind: "agentMessage"; text: string; at?: number }
export interface LlmItem {
  id: string; kind: "llm"; model?: string; summary?: string; text?: string; reasoningSummary?: boolean;
  seq?: number; round?: number; toolCalls?: number;
}
export interface ToolCallItem {
  id: string; kind: "toolCall"; callId?: string; toolName: string; toolArgs?: string | Json;
  toolResult?: string; toolFailed?: boolean; approvalOutcome?: string; startedAt?: number | null;
  durationMs?: number | null; summary?: string; artifacts?: Json[]; parentId?: string; status?: string;
  outputId?: string;
  /** The result's and the summary's key and values when they are the server's own texts. */
  toolResultKey?: string; toolResultArgs?: Json[]; summaryKey?: string; summaryArgs?: Json[];
}
export interface NoticeItem { id: string; kind: "notice"; text: string; at?: number; startedAt?: number }
export type TranscriptItem = UserMessageItem | AgentMessageItem | LlmItem | ToolCallItem | NoticeItem
  | { id: string; kind: string; text?: string; [k: string]: unknown };

export interface QueueEntry {
  requestId: string;
  turnId: string;
  state: string; // "queued", "running", "uncertain", ...
  createdAt: number;
  payload: { mode?: string; text?: string; [k: string]: unknown };
}
export interface GoalStep {
  text: string;
  status: string; // "pending", "in_progress", "completed"
}
export interface Goal {
  objective: string;
  acceptance: string;
  status: string; // "active", "paused", "blocked", "complete", "budget_exhausted"
  steps: GoalStep[];
  evidence: string;
  tokenBudget: number;
  timeBudgetMs: number;
  usageIncomplete: boolean;
  tokensUsed: number;
  elapsedMs: number;
  revision: number;
  pauseReason?: string;
}
export interface WorkView {
  sessionId: string;
  pending: QueueEntry[];
  queuedRequestIds: string[];
  goal: Goal | null;
  forkSourceId?: string | null;
  forkItemId?: string | null;
}

export interface ProviderView {
  id: number;
  name: string;
  type: string;
  baseUrl: string;
  defaultBaseUrl?: string;
  apiKeySet: boolean;
  apiKeyOptional: boolean;
  apiProtocol: string;
  enabled: boolean;
  models: string[];
  modelOverrides?: Record<string, string>;
  capabilityOverrides?: Record<string, Record<string, Json>>;
  routingMode?: "auto" | "manual";
  serviceProfile?: string;
  modelRoutes?: Json;
}
export interface ProviderSave {
  id?: number;
  name: string;
  type: string;
  baseUrl: string;
  apiKey?: string;
  enabled: boolean;
  apiProtocol?: string;
  routingMode?: "auto" | "manual";
  models: string[];
  capabilityOverrides?: Record<string, Record<string, Json>>;
}

export interface UsageSummary {
  firstAt: number | null;
  totals: { input: number; output: number; total: number; modelCalls: number; modelFailed: number;
    toolCalls: number; toolFailed: number; sessions: number };
  models: { model: string; input: number; output: number; calls: number; failed: number }[];
  tools: { tool: string; source: string; calls: number; failed: number; avgMs: number }[];
  skills: { skill: string; uses: number }[];
  sessions: { sessionId: string; title: string; total: number; calls: number }[];
  /** one entry per local day of the period, oldest first */
  days?: { day: string; input: number; output: number; modelCalls: number; toolCalls: number }[];
}

export interface FileChange {
  id: string; path: string; turnId: string; before: string; after: string; existed: boolean; mode: number;
  state: "pending" | "applied" | "undoing" | "undone"; createdAt: number; conflict: boolean;
  external?: boolean; binary?: boolean;
}
export interface FileEntry { name: string; path: string; absolutePath: string; directory: boolean }
export interface BrowseResult { root: string; entries: FileEntry[]; truncated: boolean }
export interface PreviewResult { path: string; content: string; version: string }
export interface MediaResult { kind: "image" | "audio"; dataUrl: string }

export interface ApprovalRequest {
  id: string; sessionId: string; turnId: string; kind: string; title?: string; detail?: string;
  cwd?: string; scopePath?: string; command?: string; path?: string; [k: string]: unknown;
}
export interface QuestionRequest {
  id: string; sessionId: string; turnId: string; question: string;
  options: { label: string; description: string }[]; multiSelect: boolean; at: number;
}
export interface QuestionAnswer { selected: string[]; text: string }

/** One editable field of a configuration card; the kinds and extras depend on the card's category. */
export interface ConfigField {
  key: string;
  label: string;
  kind: "text" | "select" | "json" | "boolean" | "password" | string;
  value: string | boolean;
  /** select choices: schedule cards name them `options`, the others `choices` */
  options?: string[];
  choices?: string[];
  required?: boolean;
  /** a credential: shown empty; left empty it keeps what is stored when `isSet` */
  secret?: boolean;
  isSet?: boolean;
}

/** A change the agent proposes to a setting; the user edits, confirms or cancels it. */
export interface ConfigCard {
  id: string;
  sessionId: string;
  turnId: string;
  targetId: string | null;
  targetName: string | null;
  category: string;
  categoryLabel: string;
  operation: string;
  operationLabel: string;
  title: string;
  note: string;
  noteDetails?: Json;
  fields: ConfigField[];
  /** Unix milliseconds after which the card can no longer be answered */
  expiresAt: number;
  [k: string]: unknown;
}
export type ConfigValues = Record<string, string | boolean>;

/** A read of an attachment that lives on a paired phone. */
export interface AttachmentRequest {
  id: string; sessionId: string; turnId: string; attachmentId?: string | null; member?: string | null;
  mode: string; section?: number; offset: number; limit?: number;
}

/** The page's answer to a server request that is answered by a response frame. */
export type ResponseFrame =
  | { jsonrpc: "2.0"; id: string; result: Json }
  | { jsonrpc: "2.0"; id: string; error: { code: number; message: string } };

export interface GitStatusEntry { index: string; worktree: string; path: string; conflict: boolean; worktreeUnverified: boolean }
export type GitReview =
  | { kind: "no-repo" }
  | { kind: "status"; entries: GitStatusEntry[]; truncated: boolean }
  | { kind: "diff"; patch: string; truncated: boolean }
  | { kind: "unverifiable" };

/** What the open session's next request would send against the model's context window. */
export interface ContextStatus {
  model: Json;
  /** the model's context window in tokens; 0 when unknown */
  window: number;
  apiProtocol?: string;
  estimatedTokens: number;
  lastInputTokens?: number | null;
  hasImages?: boolean;
  compactions: number;
  records?: { at?: number; before?: number; after?: number }[];
}

export type MemoryScope = "global" | "workspace";
export interface MemoryDocument {
  path: string;
  content: string;
  /** null when the file could not be read (then `error` says why) */
  exists: boolean | null;
  error: string;
  [k: string]: Json;
}
export interface MemoryDocuments { global: MemoryDocument; workspace: MemoryDocument | null }
/** A save names what the editor last read: the server refuses it when the file changed since. */
export interface MemorySave { scope: MemoryScope; content: string; expectedContent: string; expectedExists: boolean }

export interface DesktopSettings {
  profile?: "auto" | "on-write" | "always" | "bypass";
  sandboxCommands?: boolean;
  codeMode?: boolean;
  browser?: boolean;
  browserBackend?: "builtin" | "extension";
  language?: string;
  theme?: string;
  fontSize?: number;
  [k: string]: Json | undefined;
}

/** A group of sessions; a project also has directories (its sessions start in the first). */
export interface GroupRecord { id: string; name: string; directories?: string[] }
/** The desktop's session-groups.json: groups in their order, session id → group id, folded groups. */
export interface SessionGroups {
  groups: GroupRecord[];
  assignments: Record<string, string>;
  collapsed: Record<string, boolean>;
  seenAt?: Record<string, number>;
}
export type GroupRequest =
  | { action: "create"; name: string }
  | { action: "rename"; groupId: string; name: string }
  | { action: "remove"; groupId: string }
  | { action: "assign"; sessionId: string; groupId: string | null }
  | { action: "collapse"; groupId: string; collapsed: boolean }
  | { action: "saveProject"; id?: string | null; name: string; directories: string[] };

// Params and results of the JSON-RPC methods the page sends through `desktop_rpc`.
/** The sign-in state of one HTTP MCP server ("mcp/oauth/status"). */
export type McpOAuthStatus = {
  state: "needs_login" | "authorizing" | "connected" | "expired";
  error: string | null;
  expiresAt: number | null;
};

/** One skill of "skills/list": where it was found, whether it is on, and whether the application may delete it. */
export interface Skill {
  id: string; dirName: string; dir: string; name: string; description: string; enabled: boolean; source: string; writable: boolean;
}

/** One installed plugin bundle of "plugin/list" (source "local"). */
export interface PluginView {
  uuid: string; pluginId: string; name: string; description: string; version: string; source: string; enabled: boolean;
  permissions: string[]; skills: number; mcp: number; missingConfig: string[]; damaged?: string[];
}

export interface Methods {
  "initialize": [{ capabilities?: { userInput?: boolean }; liveTimeline?: boolean }, { version: string; dataHome: string }];
  "session/list": [Record<string, never>, { sessions: SessionSummary[] }];
  "session/listArchived": [Record<string, never>, { sessions: SessionSummary[] }];
  /** With `projectId` the desktop starts the session in that project's first directory and files it there. */
  "session/start": [{ workdir?: string; model?: ModelRef; approvalPolicy?: ApprovalPolicy; title?: string; projectId?: string }, SessionObject];
  "session/resume": [{ sessionId: string }, SessionObject];
  "session/configure": [{ sessionId: string; model?: ModelRef; approvalPolicy?: ApprovalPolicy; workspace?: string; reasoningEffort?: string }, SessionObject];
  "session/rename": [{ sessionId: string; title: string }, { sessionId: string; title: string }];
  "session/archive": [{ sessionId: string; archived: boolean }, { sessions: string[] }];
  "session/delete": [{ sessionId: string }, { deleted: string[] }];
  "session/fork": [{ sessionId: string; itemId?: string }, { sessionId: string }];
  "session/history": [{ sessionId: string }, { items: TranscriptItem[] | null }];
  "session/work": [{ sessionId: string }, WorkView];
  "goal/set": [{ sessionId: string; goal: Json }, Goal | null];
  "goal/update": [{ sessionId: string; update: Json }, Goal | null];
  "session/queueEdit": [{ sessionId: string; requestId: string; text: string; expectedText: string }, { edited: boolean }];
  "session/recover": [{ sessionId: string; action: "resume" | "steer" | "dismiss"; requestId?: string; turnId?: string }, Json];
  "session/search": [{ requestId: string; keyword: string }, { sessions: SessionSummary[] }];
  "session/search/cancel": [{ requestId: string }, { cancelled: boolean }];
  "session/context": [{ sessionId: string }, ContextStatus];
  "memory/read": [{ sessionId?: string }, MemoryDocuments];
  "memory/save": [MemorySave & { sessionId?: string }, MemoryDocument];
  "skills/list": [{ sessionId?: string }, Skill[]];
  "skills/toggle": [{ sessionId?: string; id: string; enabled: boolean }, Skill[]];
  "skills/remove": [{ sessionId?: string; id: string }, Skill[]];
  "plugin/install": [{ path: string }, PluginView];
  "plugin/delete": [{ uuid: string }, { ok: boolean }];
  "plugin/setConfig": [{ uuid: string; connectionId?: string; key: string; value: string }, Record<string, never>];
  "channel/status": [Record<string, never>, { channels: ChannelWorker[] }];
  "channel/bindings": [Record<string, never>, { bindings: ChannelBinding[] }];
  "channel/authorize": [ChannelKey & ChannelApproval, Record<string, never>];
  "channel/revoke": [ChannelKey, Record<string, never>];
  "channel/connectionCreate": [{ pluginUuid: string; name?: string }, ChannelConnection];
  "channel/connectionRename": [{ uuid: string; name: string }, Record<string, never>];
  "channel/connectionDelete": [{ uuid: string }, Record<string, never>];
  "wechat/loginStart": [{ uuid: string; connectionId?: string }, { token: string; image: string }];
  "wechat/loginPoll": [{ uuid: string; connectionId?: string; token: string },
    { status: "wait" | "scaned" | "expired" | "confirmed"; saved?: boolean; connectionId?: string }];
  "turn/start": [{ sessionId: string; text: string; requestId?: string; images?: string[]; mode?: "queue" | "steer";
    attachmentClaims?: { id: string; claimToken: string }[]; audioPaths?: string[] }, { turnId: string; queued?: boolean }];
  "turn/interrupt": [{ sessionId: string; turnId?: string }, Json];
  "usage/summary": [{ days?: number }, UsageSummary];
  "provider/list": [Record<string, never>, { providers: ProviderView[] }];
  "provider/create": [ProviderSave, ProviderView];
  "provider/update": [ProviderSave & { id: number }, ProviderView];
  "provider/delete": [{ id: number }, Record<string, never>];
  "provider/models": [{ id: number }, { models: string[]; capabilities: Json; provider: ProviderView }];
  "provider/discover": [{ baseUrl: string; type: string; apiKey: string; apiProtocol?: string }, { models: string[]; capabilities: Json }];
  "provider/autoMark": [{ id: number }, { provider: ProviderView; matched: Json; unmatched: Json; guessed: Json; note: string }];
  "changes/list": [{ sessionId: string }, FileChange[]];
  "changes/undo": [{ sessionId: string; changeId: string }, Json];
  "files/browse": [{ sessionId: string; path: string; query?: string }, BrowseResult];
  "files/preview": [{ sessionId: string; path: string; version?: string }, PreviewResult | false | null];
  "files/media": [{ sessionId: string; path: string }, MediaResult];
  "files/existingOutputs": [{ sessionId: string; paths: string[] }, string[]];
  "approval/pending": [Record<string, never>, { approvals: ApprovalRequest[] }];
  "approval/respond": [{ id: string; approved: boolean; scope?: "session" | null }, { accepted: boolean }];
  "question/pending": [Record<string, never>, { questions: QuestionRequest[] }];
  "question/respond": [{ id: string; answer: QuestionAnswer }, { accepted: boolean }];
  "configuration/pending": [Record<string, never>, ConfigCard[]];
  "configuration/respond": [{ id: string; cancel?: boolean; values?: ConfigValues }, { text: string }];
  "provider/chatgpt/connect": [{ providerId?: number; model?: string }, ProviderView];
  "provider/chatgpt/disconnect": [{ providerId: number }, { revoked: boolean }];
  "mcp/oauth/login": [{ url: string; clientId?: string; clientSecret?: string; scope?: string; redirectPort?: number }, { state: "authorizing" }];
  "mcp/oauth/status": [{ url: string }, McpOAuthStatus];
  "mcp/oauth/logout": [{ url: string }, { disconnected: true }];
  "files/listAttachments": [{ sessionId: string; offset?: number }, AttachmentPage];
  "schedule/list": [Record<string, never>, ScheduleTask[]];
  "schedule/save": [ScheduleSave, ScheduleTask];
  "schedule/toggle": [{ id: string; enabled: boolean }, boolean];
  "schedule/delete": [{ id: string }, boolean];
  "plugin/list": [Record<string, never>, { plugins: PluginEntry[] }];
  "plugin/config": [{ uuid: string; connectionId?: string }, { fields: PluginField[] }];
  "plugin/toggle": [{ uuid: string; enabled: boolean }, Record<string, never>];
  "plugin/saveEmail": [{ uuid: string; changes: Record<string, string> }, Record<string, never>];
  "plugin/emailTest": [{ uuid: string }, MailProbe];
  "mcp/read": [Record<string, never>, { servers: McpServerRow[] }];
  /** `expectedServers`: the rows as the page read them; a list another window or process saved since is refused */
  "mcp/write": [{ servers: McpServerRow[]; expectedServers?: McpServerRow[] }, { servers: McpServerRow[] }];
  "mcp/probe": [{ server: McpServerRow }, McpProbeReport];
  "search/list": [Record<string, never>, { engines: SearchEngineView[] }];
  "search/create": [SearchEngineChanges, SearchEngineView];
  "search/update": [SearchEngineChanges & { id: number }, SearchEngineView];
  "search/delete": [{ id: number }, Record<string, never>];
  "search/test": [{ id: number; query: string }, { provider: string; results: SearchHit[] }];
  // Answered by the desktop bridge itself: the value or an error text, no envelope.
  "provider/copilot/connect": [CopilotParams, CopilotResult];
}

/** A configured web search engine; its key never comes to the page, only whether one is set. */
export interface SearchEngineView { id: number; provider: string; name: string; baseUrl: string; apiKeySet: boolean; enabled: boolean }
/** A save of an engine: absent members keep what is stored; an empty `apiKey` clears the key. */
export interface SearchEngineChanges { provider?: string; name?: string; baseUrl?: string; apiKey?: string; enabled?: boolean }
export interface SearchHit { title: string; url: string; snippet: string }

/** A plugin as the plugin list shows it (members the page does not show are kept as Json). */
export interface PluginEntry {
  uuid: string; pluginId: string; source: string; name: string | null; enabled: boolean; missingConfig: string[];
  /** The members the page could not read from the stored entry; absent when it read them all. */
  damaged?: string[];
  [k: string]: Json | undefined;
}
/** One connection (bot account) of a channel plugin, with the required settings it still lacks. */
export interface ChannelConnection { uuid: string; name: string; missingConfig: string[] }
/** A channel plugin of "plugin/list" (built in; its settings live on its connections). */
export interface ChannelPlugin {
  uuid: string; pluginId: string; source: string; name: string | null; description: string | null; enabled: boolean;
  missingConfig: string[]; connections: ChannelConnection[]; transportAvailable: boolean;
}
/** One running channel worker's status. */
export interface ChannelWorker {
  pluginUuid: string; pluginName: string; channelId: string; displayName: string;
  connectionId: string; connectionName: string; state: string; attempts: number; lastError: string;
}
/** The identity of one chat seen on a connection. */
export interface ChannelKey { pluginUuid: string; channelId: string; connectionId: string; externalKey: string }
/** What approving a chat sets: its model, its approval policy and, in a group, who is answered. */
export interface ChannelApproval { providerId: number; model: string; approvalPolicy: "never" | "bypass"; allowedSenders?: string[] }
/** One chat seen on a connection, approved or not. */
export interface ChannelBinding extends ChannelKey {
  connectionName: string; displayName: string; sessionId: string; providerId: number; model: string; allowed: boolean;
  approvalPolicy: "never" | "bypass"; allowedTools: string[]; lastMessage: string | null;
  group?: boolean; allowedSenders?: string[]; senders?: { id: string; name: string }[];
}
/** One settings field; a secret one carries only whether it is set. */
export interface PluginField { key: string; type: string | null; description: string | null; required: boolean; secret: boolean; isSet: boolean; value?: string }
/** The e-mail account test: both servers' verdict, the servers used, and why it failed. */
// `discovered`: the servers were found through DNS and nothing was logged in to; the user
// saves them as the account's own before a test sends the password there.
export interface MailProbe { ok: boolean; discovered?: boolean; imapHost?: string; imapPort?: number; smtpHost?: string; smtpPort?: number; error?: string; errorKey?: string; errorArgs?: Json[] }
/** One MCP server row as the agent server stores it; stored credential values arrive as a marker. */
export interface McpServerRow {
  id: string;
  label: string;
  transport: "stdio" | "http";
  enabled: boolean;
  url?: string;
  headers?: Record<string, string>;
  command?: string;
  args?: string[];
  env?: Record<string, string>;
  oauth?: boolean;
  [k: string]: Json | undefined;
}
export interface McpProbeReport { ok: boolean; tools?: { name: string; description: string | null; readOnly: boolean }[]; error?: string; durationMs: number }

/** An attachment the session owns, in its public form. */
export interface StoredAttachment { id: string; name: string; size?: number; sha256?: string; [k: string]: Json | undefined }
export interface AttachmentPage { attachments?: StoredAttachment[]; items?: StoredAttachment[]; total: number; [k: string]: Json | StoredAttachment[] | undefined }

/** A scheduled task's view as the schedule store lists it (members the page does not show are kept as Json). */
export interface ScheduleTask {
  id: string; name: string; prompt: string; enabled: boolean; workspace: string; rule?: Json; mode?: Json;
  nextRunAt?: string; lastRunAt?: string; lastStatus?: Json; lastError?: string; lastSessionId?: string; stoppedReason?: string;
  [k: string]: Json | undefined;
}

/** The page's save request: without `id` a new task, with it an edit of that task. */
export interface ScheduleSave {
  id?: string; name: string; prompt: string; rule: Json; enabled?: boolean; workspace?: string;
  [k: string]: Json | undefined;
}

/** One phase of the GitHub Copilot sign-in; `attempt` (a UUID) names the page's attempt. */
export type CopilotParams =
  | { phase: "begin" | "browser" | "cancel"; attempt: string }
  | { phase: "finish"; attempt: string; allowPlaintext: boolean }
  | { phase: "refresh"; providerId: number };
export type CopilotResult = { deviceCode: string } | { provider: ProviderView } | null;
export type Method = keyof Methods;
export type ParamsOf<M extends Method> = Methods[M][0];
export type ResultOf<M extends Method> = Methods[M][1];

// Notifications carried by the "tovira://agent-event" event.
export interface Notifications {
  "turn/started": { sessionId: string; turnId: string };
  "turn/completed": { sessionId: string; turnId: string; usage?: Json; error?: string; errorCode?: string };
  "turn/runtime": { sessionId: string; turnId: string; [k: string]: unknown };
  "item/started": { sessionId: string; turnId: string; item: TranscriptItem };
  "item/delta": { sessionId: string; turnId: string; itemId: string; delta: string };
  "item/completed": { sessionId: string; turnId: string; item: TranscriptItem };
  "session/workUpdated": { sessionId: string; goal?: Json };
  "session/toolsUpdated": { sessionId: string; [k: string]: unknown };
  "session/queueUpdated": WorkView;
  "session/agentUpdated": AgentUpdate;
  "session/searchPartial": { requestId: string; keyword: string; sessions: SessionSummary[] };
  "host/requestCancelled": { id: string; [k: string]: unknown };
}
export type NotificationName = keyof Notifications;

// Requests the server sends to the page (they carry an id and wait for an answer).
export interface ServerRequests {
  "approval/request": Omit<ApprovalRequest, "id">;
  "userInput/request": QuestionRequest;
  "appConfig/request": Omit<ConfigCard, "id">;
  "attachment/request": Omit<AttachmentRequest, "id">;
}

export interface AgentFrame {
  jsonrpc?: "2.0";
  id?: string | number;
  method?: string;
  params?: unknown;
}

// Webview commands of the desktop shell besides `desktop_rpc`.
export interface Commands {
  desktop_preferences: [{ patch?: DesktopSettings | null }, DesktopSettings];
  desktop_workspace_git: [{ sessionId: string; request: { kind: "status" } | { kind: "diff"; path: string; group: string } }, GitReview];
  desktop_pick_directory: [Record<string, never>, string | null];
  /** Which of these absolute paths are no folder on this computer (missing, or not a folder). */
  desktop_missing_folders: [{ paths: string[] }, string[]];
  /** Reads the session groups and projects, or applies one change and answers the new content. */
  desktop_groups: [{ request?: GroupRequest | null }, SessionGroups];
  /** Opens a session's file with the desktop's application, or shows it in the file manager. */
  desktop_workspace_open: [{ sessionId: string; path: string; reveal: boolean }, { ok: boolean; action: "open" | "reveal"; detail: string }];
  /** The file the user picks for the memory editor: null when the dialog is cancelled. */
  desktop_memory_import: [Record<string, never>, { path: string; content: string } | null];
  desktop_save_attachment: [{ sessionId: string; id: string }, null];
  desktop_stage_audio: [{ name: string; data: string }, string];
  desktop_run_command: [{ id: string; sessionId: string; command: string }, true];
  desktop_stop_command: [{ id: string; sessionId: string }, boolean];
  desktop_run_schedule: [{ id: string }, string];
  desktop_quit: [{ confirmed: boolean }, { quitting: boolean; running?: boolean }];
  /** Opens (creating it first) the user skill folder; answers its path. */
  desktop_open_skills: [Record<string, never>, string];
  desktop_preview_layout: [{ open: boolean }, null];
  desktop_update: [{ action: UpdateAction }, unknown];
  desktop_diagnostics: [{ action: DiagnosticsAction }, string | null];
  /** Computer-use control: "status" answers the status; the others apply the word first. */
  desktop_computer_control: [{ action: "status" | "pause" | "resume" | "stop" }, Json];
  /** The extension bridge: its status, a new pairing token ("repair"), the extension folder,
   *  and the user's answer to the pairing code shown. */
  desktop_browser_bridge: [{ action: "status" | "repair" | "reveal" | "confirm" | "reject"; code?: string }, Json];
  desktop_open_browser_extensions: [{ browserId: string }, null];
  /** What this start could not read: a database moved aside (or left where it was), the chat channels left out. */
  desktop_start_notices: [Record<string, never>, StartNotice[]];
}

/** One thing the desktop could not read as it started, and what it did about it. */
export interface StartNotice {
  /** "setAside": moved to `keptAs` and replaced by a new one; "unreadable": it could not be moved; "channels": readable, but the chat channels could not use it */
  kind: "setAside" | "unreadable" | "channels";
  database: "application" | "sessions";
  path: string;
  keptAs: string | null;
  /** what SQLite found, in its own words */
  detail: string;
}
// The raw-body commands (`desktop_stage_attachment`, `desktop_transcribe_voice`) go through the
// transport's upload, not `Commands`.

export type UpdateAction = "version" | "prepare" | "check" | "releases" | "install";
export interface UpdatePrepared { ready: boolean; version: string; detail: string }
export interface UpdateCheck {
  current: string; latest: string; hasUpdate: boolean; error: string; canInstall: boolean; autoPrepare: boolean; installLabel: string;
}
export interface ReleaseNote { version?: string; name?: string; tag?: string; date?: string; publishedAt?: string; body?: string; notes?: string; url?: string; [k: string]: Json | undefined }
export interface UpdateReleases { notes: ReleaseNote[]; status: "ok" | "limited" | "unavailable"; retryAt?: Json }
export interface UpdateInstall { started: boolean; exitPending: boolean; detail: string }
export interface UpdateAnswers { version: string; prepare: UpdatePrepared; check: UpdateCheck; releases: UpdateReleases; install: UpdateInstall }
/** "tovira://update-progress" */
export interface UpdateProgress { received: number; total: number | null; phase: "downloading" | "verifying" | "ready" | "installing" }
export type DiagnosticsAction = "read" | "export" | "network";
/** "tovira://command": output and the end of a user command started by `desktop_run_command`. */
export type CommandEvent =
  | { id: string; sessionId: string; type: "output"; text: string }
  | { id: string; sessionId: string; type: "exit"; code: number | null; stopped: boolean; error: string | null };
