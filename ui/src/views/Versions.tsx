// The versions of one conversation: editing a sent message or regenerating an answer makes a
// new version (a fork of the conversation) and keeps the earlier ones. The header says which
// version is shown and steps to the others.
import { T } from "../texts";
import { Icon } from "./icons";
import { useApp } from "./context";

export function VersionSwitch({ sessionId }: { sessionId: string }) {
  const app = useApp();
  const { ids, index } = app.forks.versions(sessionId, app.sessions.value);
  if (ids.length < 2) return null;
  const go = (i: number) => {
    const id = ids[i];
    if (id && id !== sessionId) void app.openSession(id);
  };
  return (
    <nav class="versions" aria-label={T.versions}>
      <button class="icon" title={T.versionPrevious} aria-label={T.versionPrevious} disabled={index === 0} onClick={() => go(index - 1)}>
        <Icon name="chevronLeft" size={16} />
      </button>
      <span class="small" aria-live="polite">{T.versionOf(index + 1, ids.length)}</span>
      <button class="icon" title={T.versionNext} aria-label={T.versionNext} disabled={index === ids.length - 1} onClick={() => go(index + 1)}>
        <Icon name="chevronRight" size={16} />
      </button>
    </nav>
  );
}
