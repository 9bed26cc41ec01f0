// Microphone capture for dictation: raw samples from the Web Audio graph (MediaRecorder would
// give a compressed container the desktop does not take), turned into WAV when stopped.
import { DICTATION_RATE, MAX_SAMPLES, downmix, encodeWav, resample } from "./wav";

export interface Recording {
  /** Ends the capture, frees the microphone and answers the WAV bytes. */
  stop(): Promise<Uint8Array>;
  /** Ends the capture and drops what was recorded. */
  cancel(): void;
}

export type StartRecording = (onLimit: () => void) => Promise<Recording>;

/** What the composer starts; tests put a scripted recorder here. */
export const recorder: { start: StartRecording } = { start: (onLimit) => startMicrophone(onLimit) };

export const startMicrophone: StartRecording = async (onLimit) => {
  const media = navigator.mediaDevices;
  if (!media?.getUserMedia) throw new Error("getUserMedia unavailable");
  const stream = await media.getUserMedia({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true } });
  const Ctx = window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
  if (!Ctx) {
    stream.getTracks().forEach((t) => t.stop());
    throw new Error("AudioContext unavailable");
  }
  const ctx = new Ctx();
  const source = ctx.createMediaStreamSource(stream);
  const node = ctx.createScriptProcessor(4096, 1, 1);
  const chunks: Float32Array[] = [];
  // Samples at the context's rate that still fit the upload once resampled.
  const limit = Math.floor((MAX_SAMPLES * ctx.sampleRate) / DICTATION_RATE);
  let total = 0;
  let ended = false;
  node.onaudioprocess = (e) => {
    if (ended) return;
    const input = e.inputBuffer;
    const channels = Array.from({ length: input.numberOfChannels }, (_, i) => new Float32Array(input.getChannelData(i)));
    const mono = downmix(channels);
    const room = limit - total;
    chunks.push(mono.length > room ? mono.subarray(0, room) : mono);
    total += Math.min(mono.length, room);
    if (total >= limit) onLimit();
  };
  source.connect(node);
  node.connect(ctx.destination);
  const end = () => {
    ended = true;
    node.onaudioprocess = null;
    source.disconnect();
    node.disconnect();
    stream.getTracks().forEach((t) => t.stop());
    void ctx.close().catch(() => undefined);
  };
  return {
    async stop() {
      const rate = ctx.sampleRate;
      end();
      const all = new Float32Array(total);
      let at = 0;
      for (const c of chunks) {
        all.set(c, at);
        at += c.length;
      }
      const pcm = resample(all, rate, DICTATION_RATE);
      return encodeWav(pcm.length > MAX_SAMPLES ? pcm.subarray(0, MAX_SAMPLES) : pcm, DICTATION_RATE);
    },
    cancel: end,
  };
};
