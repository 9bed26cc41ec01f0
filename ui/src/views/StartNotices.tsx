// What the desktop could not read as it started (a database moved aside, the chat channels
// left out): said once at the top of the conversation, with where the old file is kept and
// how to get its content back, until the user has read it. A shell without the command has
// nothing to say.
import { useEffect, useState } from "preact/hooks";
import type { StartNotice } from "../bridge/protocol";
import { T } from "../texts";
import { useApp } from "./context";

function NoticeText({ notice }: { notice: StartNotice }) {
  const name = T.startDatabase(notice.database);
  if (notice.kind === "channels") return <span>{T.startChannels}</span>;
  if (notice.kind === "unreadable" || !notice.keptAs) return <span>{T.startUnreadable(name, notice.path)}</span>;
  return (
    <span>
      {T.startSetAside(name, notice.keptAs)}
      <span class="banner-cause small">{T.startRecover(notice.path)}</span>
    </span>
  );
}

const key = (n: StartNotice) => `${n.kind}:${n.database}:${n.path}`;

/**
 * Asked once per page load: the answer does not change while the desktop runs. What the user
 * dismissed stays dismissed when the conversation is shown again after another view.
 */
const asked = new WeakMap<object, { list: Promise<StartNotice[]>; dismissed: Set<string> }>();

function startNotices(client: ReturnType<typeof useApp>["client"]) {
  let entry = asked.get(client);
  if (!entry) {
    const list = client.command("desktop_start_notices", {}).then(
      (l) => (Array.isArray(l) ? l : []),
      () => [],
    );
    entry = { list, dismissed: new Set() };
    asked.set(client, entry);
  }
  return entry;
}

export function StartNotices() {
  const app = useApp();
  const [notices, setNotices] = useState<StartNotice[]>([]);
  const entry = startNotices(app.client);
  useEffect(() => {
    let live = true;
    void entry.list.then((l) => live && setNotices(l.filter((n) => !entry.dismissed.has(key(n)))));
    return () => {
      live = false;
    };
  }, [entry]);
  if (!notices.length) return null;
  const dismiss = (n: StartNotice) => {
    entry.dismissed.add(key(n));
    setNotices(notices.filter((m) => m !== n));
  };
  return (
    <div class="start-notices">
      {notices.map((n) => (
        <div key={key(n)} class={`banner start-notice ${n.kind}`} role="alert">
          <NoticeText notice={n} />
          <button onClick={() => dismiss(n)}>{T.startNoticeDismiss}</button>
        </div>
      ))}
    </div>
  );
}
