// The typed client every view uses: JSON-RPC methods through `desktop_rpc`, the agent
// notifications and the server's requests to the page, all from the one event stream.
import type {
  AgentFrame, Commands, UpdateAction, UpdateAnswers, ConfigValues, ResponseFrame, Method, NotificationName, Notifications, ParamsOf, QuestionAnswer, ResultOf, ServerRequests,
} from "./protocol";
import type { Transport } from "./transport";
import { T } from "../texts";

export const AGENT_EVENT = "tovira://agent-event";

export interface StagedAttachment { id: string; name: string; size: number; sha256: string; claimToken: string }

type ServerRequestName = keyof ServerRequests;
type NotificationHandler = <N extends NotificationName>(method: N, params: Notifications[N]) => void;
type RequestHandler = (method: ServerRequestName, id: string, params: ServerRequests[ServerRequestName]) => void;

export class AgentClient {
  private notificationHandlers = new Set<NotificationHandler>();
  private requestHandlers = new Set<RequestHandler>();
  private off: () => void;

  constructor(private readonly transport: Transport) {
    this.off = transport.listen(AGENT_EVENT, (payload) => this.dispatch(payload));
  }

  close() {
    this.off();
  }

  rpc<M extends Method>(method: M, params: ParamsOf<M>): Promise<ResultOf<M>> {
    return this.transport.invoke("desktop_rpc", { method, params }) as Promise<ResultOf<M>>;
  }

  command<C extends keyof Commands>(name: C, args: Commands[C][0]): Promise<Commands[C][1]> {
    return this.transport.invoke(name, args as Record<string, unknown>) as Promise<Commands[C][1]>;
  }

  /** Stages a file for the next message of a session; the answer's id and claim token go with it. */
  async stageAttachment(sessionId: string, name: string, bytes: Uint8Array): Promise<StagedAttachment> {
    if (!this.transport.upload) throw new Error(T.cannotUpload);
    // Header values must be visible ASCII: the name travels as a form-encoded pair.
    return (await this.transport.upload("desktop_stage_attachment", bytes, {
      "x-tovira-filename": `name=${encodeURIComponent(name)}`,
      "x-tovira-session": sessionId,
    })) as StagedAttachment;
  }

  /** Records dictation (WAV bytes) and answers the transcript text. */
  async transcribeVoice(wav: Uint8Array): Promise<string> {
    if (!this.transport.upload) throw new Error(T.cannotUpload);
    return String(await this.transport.upload("desktop_transcribe_voice", wav, {}));
  }

  /** An update action, typed by what the updater answers for it. */
  update<A extends UpdateAction>(action: A): Promise<UpdateAnswers[A]> {
    return this.transport.invoke("desktop_update", { action }) as Promise<UpdateAnswers[A]>;
  }

  /** Subscribes to a shell event other than the agent stream ("tovira://command", "tovira://update-progress"). */
  listen<P>(event: string, handler: (payload: P) => void): () => void {
    return this.transport.listen(event, (p) => {
      let v = p;
      if (typeof p === "string") {
        try {
          v = JSON.parse(p);
        } catch {
          return;
        }
      }
      handler(v as P);
    });
  }

  onNotification(h: NotificationHandler): () => void {
    this.notificationHandlers.add(h);
    return () => this.notificationHandlers.delete(h);
  }

  onServerRequest(h: RequestHandler): () => void {
    this.requestHandlers.add(h);
    return () => this.requestHandlers.delete(h);
  }

  answerApproval(id: string, approved: boolean, forSession = false) {
    return this.rpc("approval/respond", { id, approved, scope: approved && forSession ? "session" : null });
  }

  answerQuestion(id: string, answer: QuestionAnswer) {
    return this.rpc("question/respond", { id, answer });
  }

  /** Confirms a configuration card with its edited values, or cancels it; the answer is the receipt text. */
  answerConfiguration(id: string, answer: { cancel: true } | { values: ConfigValues }) {
    return this.rpc("configuration/respond", { id, ...answer });
  }

  /** Whether this window can send response frames (phone attachment reads are answered only so). */
  get canRespond(): boolean {
    return typeof this.transport.respond === "function";
  }

  /** Answers a server request with a JSON-RPC response frame carrying its id. */
  respond(frame: ResponseFrame): Promise<unknown> {
    if (!this.transport.respond) return Promise.reject(new Error(T.cannotRespond));
    return this.transport.respond(frame);
  }

  private dispatch(payload: unknown) {
    let frame = payload as AgentFrame;
    if (typeof payload === "string") {
      try {
        frame = JSON.parse(payload) as AgentFrame;
      } catch {
        return;
      }
    }
    if (!frame || typeof frame !== "object" || typeof frame.method !== "string") return;
    const params = (frame.params ?? {}) as never;
    if (frame.id !== undefined && frame.id !== null) {
      const id = String(frame.id);
      for (const h of this.requestHandlers) h(frame.method as ServerRequestName, id, params);
      return;
    }
    for (const h of this.notificationHandlers) h(frame.method as NotificationName, params);
  }
}
