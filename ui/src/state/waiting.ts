// Work of a session that waits with no turn of it running: the marks its unfinished turns
// left (the recovery banner's), and messages queued behind a turn that will not start them
// (a stopped or failed turn leaves its queue waiting, and so does a program that ended under
// its turn). Resuming either runs it as a new turn of the same message, which goes on from
// what the conversation holds: the message is never sent a second time.
import { signal, type Signal } from "@preact/signals";
import type { AgentClient } from "../bridge/client";
import type { QueueEntry, WorkView } from "../bridge/protocol";
import { dismissParams, unfinished, type TurnErrors } from "./recovery";

/** What the waiting work reads and changes of the page's state. */
export interface WaitingHost {
  readonly client: AgentClient;
  readonly running: Signal<Record<string, string>>;
  readonly work: Signal<Record<string, WorkView>>;
  readonly turnErrors: TurnErrors;
  /** the completion of this turn has arrived already */
  ended(turnId: string): boolean;
  fail(text: string): void;
  guard<T>(work: () => Promise<T>): Promise<T | undefined>;
  refreshWork(sessionId: string): Promise<void>;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export class Waiting {
  /** Why a waiting message could not be started, by request id: the server's text. */
  readonly reasons = signal<Record<string, string>>({});
  /** Sessions whose stopped turn is being settled: what waits there is about to start. */
  private readonly settling = signal<string[]>([]);

  constructor(private readonly host: WaitingHost) {}

  /** The queued messages of a session that no running turn will start. */
  held(sessionId: string): QueueEntry[] {
    const { running, work } = this.host;
    if (running.value[sessionId] || this.settling.value.includes(sessionId)) return [];
    const w = work.value[sessionId];
    return (w?.pending ?? []).filter((e) => e.state === "queued" && !w!.queuedRequestIds.includes(e.requestId));
  }

  /**
   * Starts a waiting message. When it cannot start, the server's reason stays with the
   * message (and, unless `quiet`, is told at once).
   */
  async start(sessionId: string, requestId: string, quiet = false) {
    const { client, running } = this.host;
    let turnId: string | undefined;
    try {
      const r = (await client.rpc("session/recover", { sessionId, action: "resume", requestId })) as { turnId?: unknown } | null;
      if (typeof r?.turnId === "string") turnId = r.turnId;
    } catch (e) {
      this.reasons.value = { ...this.reasons.value, [requestId]: message(e) };
      if (!quiet) this.host.fail(message(e));
    }
    if (turnId) {
      const { [requestId]: _started, ...rest } = this.reasons.value;
      this.reasons.value = rest;
      if (!this.host.ended(turnId)) running.value = { ...running.value, [sessionId]: turnId };
    }
    await this.host.refreshWork(sessionId);
  }

  /** The recovery banner's answer: the mark dismissed, or its message resumed. */
  async recover(sessionId: string, entry: QueueEntry, resume: boolean) {
    if (resume && entry.requestId) return this.start(sessionId, entry.requestId);
    await this.host.guard(() => this.host.client.rpc("session/recover", { sessionId, ...dismissParams(entry) }));
    await this.host.refreshWork(sessionId);
  }

  /** Every unfinished mark of an idle session dismissed, quietly: one already gone is no failure. */
  async settle(sessionId: string) {
    const pending = this.host.work.value[sessionId]?.pending ?? [];
    const marks = unfinished(pending, [], this.host.turnErrors);
    if (!marks.length) return;
    for (const m of marks)
      await this.host.client.rpc("session/recover", { sessionId, ...dismissParams(m.entry) }).catch(() => undefined);
    await this.host.refreshWork(sessionId);
  }

  /**
   * After the user's stop: the uncertain mark it left on its submission is dismissed, as
   * nothing is left to recover, and what was queued behind the stopped turn runs next (the
   * ones after it follow it); a message that cannot start stays listed with why.
   */
  async afterStop(sessionId: string, turnId: string) {
    const { client } = this.host;
    this.settling.value = [...this.settling.value, sessionId];
    try {
      const w = await client.rpc("session/work", { sessionId }).catch(() => undefined);
      const entry = (w?.pending ?? []).find((e) => e.turnId === turnId && e.state === "uncertain" && e.requestId);
      if (entry) await client.rpc("session/recover", { sessionId, action: "dismiss", requestId: entry.requestId }).catch(() => undefined);
      await this.host.refreshWork(sessionId);
    } finally {
      this.settling.value = this.settling.value.filter((s) => s !== sessionId);
    }
    const next = this.held(sessionId)[0];
    if (next) await this.start(sessionId, next.requestId, true);
  }
}
