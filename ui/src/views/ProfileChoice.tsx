// The approval profile: what each one asks before acting, where it is chosen. The settings
// page and the composer's chip show the same choice.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { T } from "../texts";
import { useApp } from "./context";
import { useFocusBack } from "./focusBack";

export type Profile = "auto" | "on-write" | "always" | "bypass";

/** The profile in force: the host treats a missing or unknown value as "auto". */
export function profileInForce(p: unknown): Profile {
  return p === "on-write" || p === "always" || p === "bypass" ? p : "auto";
}

export function profileName(p: unknown) {
  switch (profileInForce(p)) {
    case "on-write": return T.profileOnWrite;
    case "always": return T.profileAlways;
    case "bypass": return T.profileBypass;
    default: return T.profileAuto;
  }
}

export function profileHint(p: Profile) {
  switch (p) {
    case "on-write": return T.profileOnWriteHint;
    case "always": return T.profileAlwaysHint;
    case "bypass": return T.profileBypassHint;
    default: return T.profileAutoHint;
  }
}

const ORDER: Profile[] = ["auto", "on-write", "always", "bypass"];

export function ProfileChoice({ name, onChosen }: { name: string; onChosen?: () => void }) {
  const app = useApp();
  const current = profileInForce(app.settings.value.profile);
  return (
    <fieldset class="field profiles">
      <legend>{T.approvalProfile}</legend>
      {ORDER.map((v) => (
        <label key={v} class="check profile">
          <input
            type="radio"
            name={name}
            value={v}
            checked={current === v}
            aria-describedby={`${name}-${v}-hint`}
            onChange={() => {
              void app.saveSettings({ profile: v });
              onChosen?.();
            }}
          />
          <span class="profile-text">
            <span class="profile-name">{profileName(v)}</span>
            <span class="muted small profile-hint" id={`${name}-${v}-hint`}>
              {profileHint(v)}
            </span>
          </span>
        </label>
      ))}
    </fieldset>
  );
}

/** The composer's chip: names the profile in force and opens the choice in place. */
export function ProfileChip() {
  const app = useApp();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLSpanElement>(null);
  const chip = useRef<HTMLButtonElement>(null);
  const pop = useRef<HTMLDivElement>(null);
  useFocusBack(open, chip, pop);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        setOpen(false);
      }
    };
    document.addEventListener("mousedown", onDown);
    window.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("mousedown", onDown);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [open]);
  useLayoutEffect(() => {
    if (!open) return;
    // The choice opens upwards from the composer: in a short window it is as tall as the room
    // above it and scrolls, so none of it is off the screen.
    const fit = () => {
      const el = pop.current;
      // Its foot is fixed above the composer's bar, whatever its height.
      if (el) el.style.maxHeight = `${Math.max(0, Math.floor(el.getBoundingClientRect().bottom - 8))}px`;
    };
    fit();
    window.addEventListener("resize", fit);
    return () => window.removeEventListener("resize", fit);
  }, [open]);
  const name = profileName(app.settings.value.profile);
  return (
    <span class="policy-wrap" ref={box}>
      <button ref={chip} type="button" class="policy" aria-haspopup="dialog" aria-expanded={open} aria-label={`${T.approvalProfile}${T.colon}${name}`} title={T.approvalProfile} onClick={() => setOpen(!open)}>
        {name}
      </button>
      {open && (
        // Enter on a choice inside the composer's form must not send the message.
        <div ref={pop} class="profile-pop" role="dialog" aria-label={T.approvalProfile} onKeyDown={(e) => e.key === "Enter" && e.preventDefault()}>
          <ProfileChoice name="composer-profile" onChosen={() => setOpen(false)} />
        </div>
      )}
    </span>
  );
}
