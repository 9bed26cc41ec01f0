// User commands run in a session's workspace: the jobs the page started, their output and
// their end, fed by the desktop's "tovira://command" events. Kept per client so a closed
// panel does not lose a running job.
import { signal, type Signal } from "@preact/signals";
import type { AgentClient } from "../bridge/client";
import type { CommandEvent } from "../bridge/protocol";
import { failureText } from "./errors";

export const COMMAND_EVENT = "tovira://command";
/** What the page keeps of one job's output; the desktop stops sending at 1,000,000 bytes. */
const KEEP_CHARS = 1_000_000;

export interface Job {
  id: string;
  sessionId: string;
  command: string;
  output: string;
  state: "starting" | "running" | "exited" | "failed";
  code: number | null;
  stopped: boolean;
  error: string | null;
}

export function jobId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `job-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

export class CommandJobs {
  readonly jobs: Signal<Job[]> = signal([]);
  private readonly off: () => void;

  constructor(private readonly client: AgentClient) {
    this.off = client.listen<CommandEvent>(COMMAND_EVENT, (e) => this.onEvent(e));
  }

  close() {
    this.off();
  }

  forSession(sessionId: string): Job[] {
    return this.jobs.value.filter((j) => j.sessionId === sessionId);
  }

  private update(id: string, sessionId: string, f: (j: Job) => Job) {
    this.jobs.value = this.jobs.value.map((j) => (j.id === id && j.sessionId === sessionId ? f(j) : j));
  }

  private onEvent(e: CommandEvent) {
    if (!e || typeof e !== "object" || typeof e.id !== "string" || typeof e.sessionId !== "string") return;
    if (e.type === "output" && typeof e.text === "string") {
      const text = e.text;
      this.update(e.id, e.sessionId, (j) => {
        const output = j.output + text;
        return { ...j, state: j.state === "starting" ? "running" : j.state, output: output.length > KEEP_CHARS ? output.slice(-KEEP_CHARS) : output };
      });
    } else if (e.type === "exit") {
      this.update(e.id, e.sessionId, (j) => ({
        ...j, state: "exited", code: typeof e.code === "number" ? e.code : null, stopped: e.stopped === true, error: typeof e.error === "string" ? e.error : null,
      }));
    }
  }

  async run(sessionId: string, command: string): Promise<void> {
    const id = jobId();
    const job: Job = { id, sessionId, command, output: "", state: "starting", code: null, stopped: false, error: null };
    this.jobs.value = [...this.jobs.value, job];
    try {
      await this.client.command("desktop_run_command", { id, sessionId, command });
      // An exit event may already have come in while the start was answered.
      this.update(id, sessionId, (j) => (j.state === "starting" ? { ...j, state: "running" } : j));
    } catch (e) {
      this.update(id, sessionId, (j) => ({ ...j, state: "failed", error: failureText(e) }));
    }
  }

  /** Asks the desktop to stop the job; answers whether a running job matched. */
  async stop(job: Job): Promise<boolean> {
    return await this.client.command("desktop_stop_command", { id: job.id, sessionId: job.sessionId });
  }

  dismiss(job: Job) {
    this.jobs.value = this.jobs.value.filter((j) => j !== job);
  }
}

const perClient = new WeakMap<AgentClient, CommandJobs>();
export function commandJobs(client: AgentClient): CommandJobs {
  let c = perClient.get(client);
  if (!c) perClient.set(client, (c = new CommandJobs(client)));
  return c;
}
