// The message box: Enter sends, Shift+Enter breaks the line, Esc stops the running turn.
// While a turn runs, sending queues the message behind it.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import type { RefObject } from "preact";
import { T } from "../texts";
import { Icon } from "./icons";
import { useApp } from "./context";
import { ProfileChip } from "./ProfileChoice";
import { useFocusTo } from "./focusBack";
import { recorder, type Recording } from "../audio/recorder";
import { MAX_UPLOAD } from "../audio/wav";
import { withAttachmentLines } from "../state/attachmentLines";
import type { AppState, DraftFile } from "../state/app";

type Attachment = DraftFile;

const MAX_IMAGES = 4;
/** A paste this long is held folded beside the box instead of filling it. */
const PASTE_CHARS = 2000;
const PASTE_LINES = 20;

const lineCount = (t: string) => t.split("\n").length;
const MAX_AUDIO = 2;
/** Recordings go to the turn as staged audio (transcribed with the message), not as documents. */
const AUDIO = /\.(wav|mp3|m4a|aac|ogg|oga|opus|flac|webm)$/i;

function readBytes(file: File): Promise<Uint8Array> {
  if (typeof file.arrayBuffer === "function") return file.arrayBuffer().then((b) => new Uint8Array(b));
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(new Uint8Array(r.result as ArrayBuffer));
    r.onerror = () => reject(r.error);
    r.readAsArrayBuffer(file);
  });
}

function base64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

/**
 * The unsent message belongs to its session: it waits there while the user looks at another
 * session or another view. It is kept as it changes, not in an effect, so that a view left
 * right after typing still finds it.
 */
function useDraft(app: AppState, sid: string | null) {
  const [text, setText] = useState(() => app.draft(sid).text);
  const [files, setFiles] = useState<Attachment[]>(() => app.draft(sid).files);
  const owner = useRef(sid);
  const held = useRef({ text, files });
  const area = useRef<HTMLTextAreaElement>(null);
  const changeText = (t: string) => {
    held.current = { ...held.current, text: t };
    app.keepDraft(owner.current, held.current);
    setText(t);
  };
  const changeFiles = (next: (cur: Attachment[]) => Attachment[]) => {
    held.current = { ...held.current, files: next(held.current.files) };
    app.keepDraft(owner.current, held.current);
    setFiles(held.current.files);
  };
  // Before the next paint, so that no keystroke lands in the session left.
  useLayoutEffect(() => {
    if (owner.current !== sid) {
      owner.current = sid;
      const d = app.draft(sid);
      held.current = d;
      if (area.current) area.current.value = d.text;
      setText(d.text);
      setFiles(d.files);
    }
    area.current?.focus();
  }, [sid]);
  // The box grows with its text up to its largest height (the style's), then scrolls.
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${el.scrollHeight + el.offsetHeight - el.clientHeight}px`;
  }, [text]);
  // Words put in at the caret, in place of what is selected.
  const insert = (words: string) => {
    const el = area.current;
    const cur = el?.value ?? text;
    const at = el ? el.selectionStart ?? cur.length : cur.length;
    const to = el ? el.selectionEnd ?? at : at;
    const next = cur.slice(0, at) + words + cur.slice(to);
    if (el) {
      el.value = next;
      el.selectionStart = el.selectionEnd = at + words.length;
    }
    changeText(next);
  };
  return { text, files, owner, held, area, changeText, changeFiles, insert };
}

type Dictation = "idle" | "recording" | "transcribing";

/** Speaking instead of typing: the words transcribed from the recording land at the caret. */
function useDictation(app: AppState, insert: (words: string) => void, area: RefObject<HTMLTextAreaElement>) {
  const [dictation, setDictation] = useState<Dictation>("idle");
  const recording = useRef<Recording | null>(null);
  useEffect(() => () => recording.current?.cancel(), []);

  const finishDictation = async () => {
    const r = recording.current;
    if (!r) return;
    recording.current = null;
    setDictation("transcribing");
    const wav = await app.guard(() => r.stop());
    const words = wav ? await app.guard(() => app.client.transcribeVoice(wav)) : undefined;
    setDictation("idle");
    if (words) insert(words);
    area.current?.focus();
  };

  const toggleDictation = async () => {
    if (dictation === "recording") return void (await finishDictation());
    if (dictation !== "idle") return;
    try {
      recording.current = await recorder.start(() => void finishDictation());
      setDictation("recording");
    } catch {
      app.toast(T.micUnavailable);
    }
  };
  return { dictation, toggleDictation };
}

/**
 * The files given (picked, dropped or pasted) as the message's attachments: images inline,
 * recordings staged as audio, anything else staged with the session as a document.
 */
async function addFiles(app: AppState, list: FileList | File[], files: Attachment[], changeFiles: (next: (cur: Attachment[]) => Attachment[]) => void) {
  const next: Attachment[] = [];
  for (const f of Array.from(list)) {
    const image = /^image\/(png|jpeg|gif|webp)$/.test(f.type);
    if (!image && AUDIO.test(f.name)) {
      if ([...files, ...next].filter((a) => a.audio).length >= MAX_AUDIO) {
        app.toast(T.maxAudio);
        continue;
      }
      // Refused by the desktop anyway; checked here so a huge file is never read and encoded.
      if (f.size > MAX_UPLOAD) {
        app.toast(T.audioTooLarge);
        continue;
      }
      const data = base64(await readBytes(f));
      const staged = await app.guard(() => app.client.command("desktop_stage_audio", { name: f.name, data }));
      if (typeof staged === "string" && staged) next.push({ name: f.name, dataUrl: "", image: false, audio: staged });
      continue;
    }
    if (!image) {
      const sid = await app.ensureSession();
      if (!sid) continue;
      const bytes = await readBytes(f);
      const staged = await app.guard(() => app.client.stageAttachment(sid, f.name || "file", bytes));
      // The stored name (the last part of the given one) is the name the message will carry.
      const name = typeof staged?.name === "string" && staged.name ? staged.name : f.name;
      if (staged) next.push({ name, dataUrl: "", image: false, claim: { id: staged.id, claimToken: staged.claimToken } });
      continue;
    }
    next.push({ name: f.name || "image", dataUrl: await readAsDataUrl(f), image });
  }
  changeFiles((cur) => {
    const merged = [...cur, ...next];
    const images = merged.filter((a) => a.image);
    if (images.length > MAX_IMAGES) app.toast(T.maxImages);
    let kept = 0;
    return merged.filter((a) => !a.image || kept++ < MAX_IMAGES);
  });
}

/** The message to send from the box's text and the attachments, or nothing when both are empty. */
function outgoing(current: string, files: Attachment[]) {
  const body = current.trim();
  const pastes = files.flatMap((f) => (f.paste !== undefined ? [f.paste] : []));
  const typed = current.trim() ? current : "";
  const message = [typed, ...pastes].filter(Boolean).join("\n\n");
  const images = files.filter((f) => f.image).map((f) => f.dataUrl);
  const claimed = files.filter((f) => f.claim);
  const claims = claimed.map((f) => f.claim!);
  const audio = files.flatMap((f) => (f.audio ? [f.audio] : []));
  if (!body && pastes.length === 0 && images.length === 0 && claims.length === 0 && audio.length === 0) return undefined;
  // The claims make the files the session's; the lines tell the model (and the transcript) which they are.
  const text = withAttachmentLines(pastes.length ? message : current, claimed.map((f) => ({ id: f.claim!.id, name: f.name })));
  return { text, images, claims, audio };
}

/** The last message sent in the session, to bring back into an empty box. */
function lastSent(app: AppState, sid: string | null): string | undefined {
  if (!sid) return undefined;
  const t = app.transcript(sid);
  const ids = t.ids.value;
  for (let i = ids.length - 1; i >= 0; i--) {
    const item = t.get(ids[i]!)?.value.item;
    if (item?.kind === "userMessage" && typeof item.text === "string" && item.text) return item.text;
  }
  return undefined;
}

function AttachmentChips({ files, unfold, remove }: { files: Attachment[]; unfold: (i: number) => void; remove: (i: number) => void }) {
  return (
    <ul class="chips" aria-label={T.attachments}>
      {files.map((f, i) => (
        <li key={i} class={`chip${f.paste !== undefined ? " paste" : ""}`}>
          {f.image ? <img src={f.dataUrl} alt={f.name} /> : f.paste !== undefined ? (
            <button type="button" class="link" title={f.paste.slice(0, 300)} aria-label={`${T.unfoldPaste} ${f.name}`} onClick={() => unfold(i)}>
              {f.name}
            </button>
          ) : <span>{f.name}</span>}
          <button type="button" aria-label={`${T.removeAttachment} ${f.name}`} onClick={() => remove(i)}>
            ×
          </button>
        </li>
      ))}
    </ul>
  );
}

/** The model the next turn uses, from the enabled services' models. */
function ModelPicker() {
  const app = useApp();
  const providers = app.providers.value;
  const model = app.model.value;
  const enabled = providers.filter((p) => p.enabled);
  // A closed picker shows the chosen option's text alone, so a model name that two services
  // offer is named with its service there, and its service is in the tooltip whatever it is.
  const seen = new Map<string, number>();
  for (const p of enabled) for (const m of new Set(p.models.map((x) => x.split("=")[0]!))) seen.set(m, (seen.get(m) ?? 0) + 1);
  const chosenService = model ? enabled.find((p) => p.id === model.providerId)?.name : undefined;
  return (
    <label class="model-pick">
      <span class="sr-only">{T.model}</span>
      <select
        aria-label={T.model}
        title={model && chosenService ? T.modelOfService(model.model, chosenService) : undefined}
        value={model ? `${model.providerId}|${model.model}` : ""}
        onChange={(e) => {
          const [pid, ...rest] = (e.target as HTMLSelectElement).value.split("|");
          if (pid) void app.chooseModel({ providerId: Number(pid), model: rest.join("|") });
        }}
      >
        {!model && <option value="">{T.chooseModel}</option>}
        {enabled.map((p) => (
            <optgroup key={p.id} label={p.name}>
              {p.models.map((m) => {
                const name = m.split("=")[0]!;
                return (
                  <option key={name} value={`${p.id}|${name}`}>
                    {(seen.get(name) ?? 0) > 1 ? T.modelOfService(name, p.name) : name}
                  </option>
                );
              })}
            </optgroup>
          ))}
      </select>
    </label>
  );
}

/** Under the box: attach, dictate, the model and approval profile, stop and send. */
function ComposerBar({ onFiles, dictation, toggleDictation, running, canSend, stopRef }: {
  onFiles: (list: FileList) => void;
  dictation: Dictation;
  toggleDictation: () => Promise<void>;
  running: boolean;
  canSend: boolean;
  stopRef: RefObject<HTMLButtonElement>;
}) {
  const app = useApp();
  return (
    <div class="composer-bar">
      <label class="file-btn" title={T.attach}>
        <Icon name="clip" />
        <span class="sr-only">{T.attach}</span>
        <input
          type="file"
          multiple
          onChange={(e) => {
            const input = e.target as HTMLInputElement;
            if (input.files) onFiles(input.files);
            input.value = "";
          }}
        />
      </label>
      <button
        type="button"
        class={`icon mic${dictation === "recording" ? " recording" : ""}`}
        aria-pressed={dictation === "recording"}
        aria-label={dictation === "recording" ? T.stopDictation : T.dictate}
        title={dictation === "recording" ? T.stopDictation : T.dictate}
        disabled={dictation === "transcribing"}
        onClick={() => void toggleDictation()}
      >
        <Icon name="mic" />
      </button>
      {dictation !== "idle" && (
        <span class="muted small" role="status" aria-live="polite">
          {dictation === "recording" ? T.recording : T.transcribing}
        </span>
      )}
      <ModelPicker />
      <ProfileChip />
      <span class="grow" />
      {running && (
        <button type="button" class="stop" ref={stopRef} onClick={() => void app.stop()} aria-keyshortcuts="Escape">
          <Icon name="stop" size={14} /> {T.stop}
        </button>
      )}
      <button type="submit" class="primary" disabled={!canSend}>
        {running ? T.queue : T.send}
      </button>
    </div>
  );
}

export function Composer() {
  const app = useApp();
  const sid = app.currentId.value;
  const { text, files, owner, held, area, changeText, changeFiles, insert } = useDraft(app, sid);
  const [dragging, setDragging] = useState(false);
  const running = !!app.currentRunning.value;
  const { dictation, toggleDictation } = useDictation(app, insert, area);
  // The stop button goes with its turn; the focus on it goes to the message box.
  const stop = useRef<HTMLButtonElement>(null);
  useFocusTo(running, stop, area);
  const add = (list: FileList | File[]) => addFiles(app, list, files, changeFiles);

  const submit = async () => {
    // The box itself holds the truth: an Enter that follows typing within the same task
    // reaches a handler rendered before that typing.
    const current = area.current?.value ?? text;
    const from = owner.current;
    const out = outgoing(current, files);
    if (!out) return;
    const ok = await app.send(out.text, out.images, out.claims, out.audio);
    if (ok) {
      // Sending may have started the session: the message left the draft it was typed in.
      app.keepDraft(from, { text: "", files: [] });
      if (area.current && area.current.value === current) area.current.value = "";
      if (held.current.text === current) changeText("");
      changeFiles(() => []);
      area.current?.focus();
    }
  };

  // Up in an empty box brings back the last message sent in this session, to edit and send again.
  const recall = () => {
    const last = lastSent(app, sid);
    if (last === undefined) return false;
    const el = area.current;
    if (el) {
      el.value = last;
      el.selectionStart = el.selectionEnd = last.length;
    }
    changeText(last);
    return true;
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const el = e.target as HTMLTextAreaElement;
    if (e.key === "ArrowUp" && !e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey && !e.isComposing && el.value === "") {
      if (recall()) e.preventDefault();
    } else if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      void submit();
    } else if (e.key === "Escape" && running) {
      e.preventDefault();
      void app.stop();
    }
  };

  const onPaste = (e: ClipboardEvent) => {
    const items = Array.from(e.clipboardData?.files ?? []);
    if (items.length) {
      e.preventDefault();
      void add(items);
      return;
    }
    const pasted = e.clipboardData?.getData("text/plain") ?? "";
    if (pasted.length >= PASTE_CHARS || lineCount(pasted) >= PASTE_LINES) {
      e.preventDefault();
      changeFiles((cur) => [...cur, { name: T.pastedText(lineCount(pasted)), dataUrl: "", image: false, paste: pasted }]);
    }
  };

  // A folded paste opened into the box, where it can be edited like typed text.
  const unfold = (i: number) => {
    const f = files[i];
    if (f?.paste === undefined) return;
    changeFiles((cur) => cur.filter((_, j) => j !== i));
    insert(f.paste);
  };

  return (
    <form
      class={`composer${dragging ? " dragging" : ""}`}
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
      onDragOver={(e) => {
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={(e) => {
        e.preventDefault();
        setDragging(false);
        if (e.dataTransfer?.files?.length) void add(e.dataTransfer.files);
      }}
    >
      {files.length > 0 && <AttachmentChips files={files} unfold={unfold} remove={(i) => changeFiles((cur) => cur.filter((_, j) => j !== i))} />}
      {dragging && <div class="drop-hint">{T.dropHere}</div>}
      <label class="sr-only" for="composer-text">
        {T.composerLabel}
      </label>
      <textarea
        id="composer-text"
        ref={area}
        rows={1}
        value={text}
        placeholder={T.composerPlaceholder}
        onInput={(e) => changeText((e.target as HTMLTextAreaElement).value)}
        onKeyDown={onKeyDown}
        onPaste={onPaste}
      />
      <ComposerBar onFiles={(list) => void add(list)} dictation={dictation} toggleDictation={toggleDictation} running={running} canSend={!!text.trim() || files.length > 0} stopRef={stop} />
    </form>
  );
}
