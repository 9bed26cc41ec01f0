// The overlay window's page: which application the agent is using, whether it controls,
// observes or is paused, and the pause, resume and stop buttons. It talks to the host only
// through the overlay's two commands and its one event.
import { signal } from "@preact/signals";
import type { Transport } from "../bridge/transport";
import { language, T } from "../texts";

export type OverlayPhase = "controlling" | "observing" | "paused";
export interface OverlayView {
  phase: OverlayPhase;
  app: string;
  pid: number;
  window: number;
  english: boolean;
}

export const OVERLAY_EVENT = "tovira://computer-overlay";

function asView(value: unknown): OverlayView | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (v.phase !== "controlling" && v.phase !== "observing" && v.phase !== "paused") return null;
  return {
    phase: v.phase,
    app: typeof v.app === "string" ? v.app : "",
    pid: typeof v.pid === "number" ? v.pid : 0,
    window: typeof v.window === "number" ? v.window : 0,
    english: v.english === true,
  };
}

/** The overlay's state: the last view the host sent, and the last refusal of a button. */
export class OverlayState {
  readonly view = signal<OverlayView | null>(null);
  readonly error = signal("");
  readonly busy = signal(false);
  private off: (() => void) | undefined;

  constructor(private readonly transport: Transport) {}

  /** Follows the host's event, then asks once for what is shown now. */
  async start() {
    this.off = this.transport.listen(OVERLAY_EVENT, (payload) => this.show(asView(payload)));
    try {
      this.show(asView(await this.transport.invoke("desktop_overlay_status", {})));
    } catch (e) {
      this.error.value = e instanceof Error ? e.message : String(e);
    }
  }

  stop() {
    this.off?.();
  }

  private show(view: OverlayView | null) {
    this.view.value = view;
    this.error.value = "";
    if (view) language.value = view.english ? "en" : "zh";
  }

  /** Sends one control word; the overlay itself changes when the host's next view arrives. */
  async control(action: "pause" | "resume" | "stop") {
    this.busy.value = true;
    try {
      await this.transport.invoke("desktop_overlay_control", { action });
      this.error.value = "";
    } catch (e) {
      this.error.value = e instanceof Error ? e.message : String(e);
    } finally {
      this.busy.value = false;
    }
  }
}

export function Overlay({ state }: { state: OverlayState }) {
  const view = state.view.value;
  if (!view) return <div class="overlay overlay-empty" />;
  const phase = view.phase === "controlling" ? T.overlayControlling : view.phase === "observing" ? T.overlayObserving : T.overlayPaused;
  const app = view.app || T.overlayUnknownApp;
  const busy = state.busy.value;
  return (
    <div class={`overlay overlay-${view.phase}`} role="status" aria-live="polite">
      <div class="overlay-text">
        <strong class="overlay-phase">{phase}</strong>
        <span class="overlay-app" title={`${T.overlayProcess} ${view.pid} · ${T.overlayWindow} ${view.window}`}>
          {app}
        </span>
        {state.error.value && <span class="overlay-error">{state.error.value}</span>}
      </div>
      <div class="overlay-buttons">
        {view.phase === "paused" ? (
          <button type="button" class="overlay-resume" disabled={busy} onClick={() => void state.control("resume")}>
            {T.overlayResume}
          </button>
        ) : (
          <button type="button" class="overlay-pause" disabled={busy} onClick={() => void state.control("pause")}>
            {T.overlayPause}
          </button>
        )}
        <button type="button" class="overlay-stop" disabled={busy} onClick={() => void state.control("stop")}>
          {T.overlayStop}
        </button>
      </div>
    </div>
  );
}
