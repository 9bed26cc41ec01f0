// The chat channels: the five built-in channel plugins with their connections (each with its
// own settings form; secrets are shown only as set or not set), the workers' states, and the
// chats seen on the bots, approved with a model service, a model and an approval policy (in a
// group, for the members the user picks) or revoked. Everything is read anew after a change.
import { useEffect, useState } from "preact/hooks";
import type { ChannelBinding, ChannelConnection, ChannelPlugin, ChannelWorker, PluginField, ProviderView } from "../bridge/protocol";
import { modelName } from "../state/app";
import { T, serverText } from "../texts";
import { useApp } from "./context";
import { failureText } from "../state/errors";
import { usePluginFields, useRefreshingSteps } from "./steps";

function errorText(e: unknown) {
  return failureText(e);
}

function isChannel(p: { source: string; [k: string]: unknown }): boolean {
  return p.source === "builtin" && Array.isArray(p["connections"]) && p["transportAvailable"] !== undefined;
}

function ConnectionSettings({ plugin, connection, onSaved }: { plugin: ChannelPlugin; connection: ChannelConnection; onSaved: () => void }) {
  const { fields, edits, setEdits, error, busy, save } = usePluginFields(
    { uuid: plugin.uuid, connectionId: connection.uuid },
    T.channelSaved,
    onSaved,
  );
  if (fields === null) return error ? <p class="error" role="alert">{error}</p> : null;
  return (
    <form class="plugin-settings" aria-label={T.channelSettings(connection.name)} onSubmit={(e) => { e.preventDefault(); void save(); }}>
      {fields.map((f) => {
        // The setting's name and help as the page words them; a setting it does not know is
        // shown by its key with the server's description.
        const [name, help] = T.channelFields[plugin.pluginId]?.[f.key] ?? [f.key, serverText(f.description ?? "")];
        return (
        <label key={f.key} class="field">
          <span>{name}{f.required && <span class="muted small"> · {T.pluginRequired}</span>}</span>
          {help && <span class="muted small">{help}</span>}
          <input
            name={f.key}
            type={f.secret ? "password" : "text"}
            autocomplete={f.secret ? "new-password" : "off"}
            aria-label={`${connection.name} ${name}`}
            value={edits[f.key] ?? (f.secret ? "" : f.value ?? "")}
            placeholder={f.secret ? (f.isSet ? T.channelSecretSet : T.channelSecretUnset) : ""}
            onInput={(e) => setEdits({ ...edits, [f.key]: (e.target as HTMLInputElement).value })}
          />
        </label>
        );
      })}
      {error && <p class="error" role="alert">{error}</p>}
      <div class="row">
        <button type="submit" disabled={busy || Object.keys(edits).length === 0}>{T.save}</button>
      </div>
    </form>
  );
}

const kWechatPlugin = "tovira.wechat";
const kPollMs = 1000;

// The WeChat QR sign-in: the relay's code as an image, then its scan status asked for
// again and again until the account is signed in, the code expires or a request fails.
function WeChatLogin({ plugin, connection, busy, onDone }: {
  plugin: ChannelPlugin; connection?: ChannelConnection; busy: boolean; onDone: () => void;
}) {
  const app = useApp();
  const [qr, setQr] = useState<{ image: string; token: string } | null>(null);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const params = { uuid: plugin.uuid, ...(connection ? { connectionId: connection.uuid } : {}) };
  useEffect(() => {
    if (!qr) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const step = async () => {
      try {
        const r = await app.requests.wechatLoginPoll({ ...params, token: qr.token });
        if (stopped) return;
        setStatus(r.status);
        if (r.status === "confirmed") {
          setQr(null);
          app.toast(T.wechatConfirmed);
          onDone();
          return;
        }
        if (r.status !== "expired") timer = setTimeout(() => void step(), kPollMs);
      } catch (e) {
        if (!stopped) setError(errorText(e));
      }
    };
    timer = setTimeout(() => void step(), kPollMs);
    return () => {
      stopped = true;
      if (timer) clearTimeout(timer);
    };
  }, [qr]);
  const start = async () => {
    setError("");
    try {
      const r = await app.requests.wechatLoginStart(params);
      setStatus("wait");
      setQr({ image: r.image, token: r.token });
    } catch (e) {
      setStatus("");
      setError(errorText(e));
    }
  };
  const label = connection ? T.wechatRescan(connection.name) : T.wechatScan;
  const shown: Record<string, string> = { wait: T.wechatWaiting, scaned: T.wechatScanned, expired: T.wechatExpired };
  return (
    <div class="wechat-login">
      <div class="row">
        <button type="button" disabled={busy} aria-label={label} onClick={() => void start()}>{label}</button>
        {qr && <button type="button" onClick={() => { setQr(null); setStatus(""); }}>{T.wechatCancel}</button>}
      </div>
      {qr && status !== "expired" && <img class="wechat-qr" alt={T.wechatQr} src={qr.image} />}
      {qr && shown[status] && <p class="muted small" role="status">{shown[status]}</p>}
      {error && <p class="error" role="alert">{error}</p>}
    </div>
  );
}

function Connection({ plugin, connection, busy, run, refresh }: {
  plugin: ChannelPlugin; connection: ChannelConnection; busy: boolean;
  run: (step: () => Promise<unknown>) => Promise<void>; refresh: () => void;
}) {
  const app = useApp();
  const [name, setName] = useState(connection.name);
  useEffect(() => setName(connection.name), [connection.name]);
  return (
    <li class="channel-connection" aria-label={connection.name}>
      <div class="row">
        <input class="grow" aria-label={T.channelRenameConnection(connection.name)} value={name}
          onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <button disabled={busy || name.trim() === connection.name} onClick={() => void run(() => app.requests.channelConnectionRename({ uuid: connection.uuid, name }))}>
          {T.rename}
        </button>
        <button disabled={busy} aria-label={T.channelDeleteConnection(connection.name)}
          onClick={() => void app.ask(T.channelDeleteConfirm(connection.name)).then((ok) => ok && void run(() => app.requests.channelConnectionDelete({ uuid: connection.uuid })))}>
          {T.delete}
        </button>
      </div>
      <p class={connection.missingConfig.length ? "warning small" : "muted small"}>
        {connection.missingConfig.length ? T.channelMissing(connection.missingConfig.map((k) => T.channelFields[plugin.pluginId]?.[k]?.[0] ?? serverText(k)).join(T.listSeparator)) : T.channelReady}
      </p>
      {plugin.pluginId === kWechatPlugin && <WeChatLogin plugin={plugin} connection={connection} busy={busy} onDone={refresh} />}
      <ConnectionSettings plugin={plugin} connection={connection} onSaved={refresh} />
    </li>
  );
}

function PluginCard({ plugin, busy, run, refresh }: {
  plugin: ChannelPlugin; busy: boolean; run: (step: () => Promise<unknown>) => Promise<void>; refresh: () => void;
}) {
  const app = useApp();
  const [name, setName] = useState("");
  // The built-in channels by the page's own names and help; others as the server names them.
  const [shownName, help] = T.channelNames[plugin.pluginId] ?? [plugin.name ?? plugin.pluginId, serverText(plugin.description ?? "")];
  const label = shownName;
  return (
    <li class="plugin channel-plugin" aria-label={label}>
      <div class="row">
        <div class="grow">
          <strong>{label}</strong>
          {help && <p class="small">{help}</p>}
          {plugin.missingConfig.length > 0 && <p class="warning small">{T.channelMissing(plugin.missingConfig.map((k) => T.channelFields[plugin.pluginId]?.[k]?.[0] ?? serverText(k)).join(T.listSeparator))}</p>}
        </div>
        <label class="row">
          <input type="checkbox" checked={plugin.enabled} disabled={busy} aria-label={`${T.channelEnabled} ${label}`}
            onChange={(e) => {
              const enabled = (e.target as HTMLInputElement).checked;
              void run(() => app.requests.pluginToggle({ uuid: plugin.uuid, enabled }));
            }} />
          {T.channelEnabled}
        </label>
      </div>
      <h3 class="small">{T.channelConnections}</h3>
      {plugin.connections.length === 0 && <p class="muted small">{T.channelNoConnections}</p>}
      <ul class="channel-connections">
        {plugin.connections.map((c) => <Connection key={c.uuid} plugin={plugin} connection={c} busy={busy} run={run} refresh={refresh} />)}
      </ul>
      {plugin.pluginId === kWechatPlugin && <WeChatLogin plugin={plugin} busy={busy} onDone={refresh} />}
      <form class="row" onSubmit={(e) => {
        e.preventDefault();
        void run(async () => {
          await app.requests.channelConnectionCreate({ pluginUuid: plugin.uuid, name });
          setName("");
        });
      }}>
        <input class="grow" aria-label={`${T.channelConnectionName} ${label}`} placeholder={T.channelConnectionName} value={name}
          onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <button type="submit" disabled={busy} aria-label={`${T.channelAddConnection} ${label}`}>{T.channelAddConnection}</button>
      </form>
    </li>
  );
}

function Chat({ chat, providers, busy, run }: {
  chat: ChannelBinding; providers: ProviderView[]; busy: boolean; run: (step: () => Promise<unknown>) => Promise<void>;
}) {
  const app = useApp();
  const first = providers.find((p) => p.id === chat.providerId) ?? providers[0];
  const [providerId, setProviderId] = useState<number>(first?.id ?? 0);
  const [model, setModel] = useState(chat.model || first?.models[0] || "");
  const [policy, setPolicy] = useState<"never" | "bypass">(chat.approvalPolicy);
  const [senders, setSenders] = useState<string[]>(chat.allowedSenders ?? []);
  const provider = providers.find((p) => p.id === providerId);
  const title = `${chat.connectionName} · ${chat.displayName || chat.externalKey}`;
  const key = { pluginUuid: chat.pluginUuid, channelId: chat.channelId, connectionId: chat.connectionId, externalKey: chat.externalKey };
  const approve = () => run(() => app.requests.channelAuthorize({
    ...key, providerId, model, approvalPolicy: chat.group ? "never" : policy, ...(chat.group ? { allowedSenders: senders } : {}),
  }));
  return (
    <li class="channel-chat" aria-label={title}>
      <div class="row">
        <strong class="grow">{title}</strong>
        {chat.group && <span class="muted small">{T.channelGroup}</span>}
        <span class={chat.allowed ? "ok small" : "warning small"}>{chat.allowed ? T.channelAllowed : T.channelWaiting}</span>
      </div>
      {chat.lastMessage && <p class="muted small">{T.channelLastMessage(chat.lastMessage)}</p>}
      <div class="row">
        <label class="field">
          <span>{T.channelProvider}</span>
          <select aria-label={`${T.channelProvider} ${title}`} value={String(providerId)} disabled={busy}
            onChange={(e) => {
              const id = Number((e.target as HTMLSelectElement).value);
              setProviderId(id);
              setModel(providers.find((p) => p.id === id)?.models[0] ?? "");
            }}>
            {providers.map((p) => <option key={p.id} value={String(p.id)}>{p.name}</option>)}
          </select>
        </label>
        <label class="field">
          <span>{T.channelModel}</span>
          {provider && provider.models.length > 0
            ? <select aria-label={`${T.channelModel} ${title}`} value={model} disabled={busy} onChange={(e) => setModel((e.target as HTMLSelectElement).value)}>
                {!provider.models.includes(model) && model && <option value={model}>{model}</option>}
                {provider.models.map((m) => <option key={m} value={m}>{m}</option>)}
              </select>
            : <input aria-label={`${T.channelModel} ${title}`} value={model} disabled={busy} onInput={(e) => setModel((e.target as HTMLInputElement).value)} />}
        </label>
        {!chat.group && (
          <label class="field">
            <span>{T.channelPolicy}</span>
            <select aria-label={`${T.channelPolicy} ${title}`} value={policy} disabled={busy}
              onChange={(e) => setPolicy((e.target as HTMLSelectElement).value === "bypass" ? "bypass" : "never")}>
              <option value="never">{T.channelPolicyNever}</option>
              <option value="bypass">{T.channelPolicyBypass}</option>
            </select>
          </label>
        )}
      </div>
      {chat.group && (
        <fieldset class="channel-senders">
          <legend class="small">{T.channelSenders}</legend>
          {(chat.senders ?? []).length === 0 && <p class="muted small">{T.channelNoSenders}</p>}
          {(chat.senders ?? []).map((s) => (
            <label key={s.id} class="row small">
              <input type="checkbox" checked={senders.includes(s.id)} disabled={busy}
                onChange={(e) => setSenders((e.target as HTMLInputElement).checked ? [...senders, s.id] : senders.filter((x) => x !== s.id))} />
              {s.name || s.id}
            </label>
          ))}
        </fieldset>
      )}
      <div class="row">
        <button class="primary" disabled={busy || providers.length === 0 || !model.trim()} aria-label={`${T.channelApprove} ${title}`} onClick={() => void approve()}>
          {T.channelApprove}
        </button>
        {chat.allowed && (
          <button disabled={busy} aria-label={`${T.channelRevoke} ${title}`} onClick={() => void run(() => app.requests.channelRevoke(key))}>
            {T.channelRevoke}
          </button>
        )}
      </div>
    </li>
  );
}

function Worker({ worker }: { worker: ChannelWorker }) {
  const kind = T.channelNames[`tovira.${worker.channelId}`]?.[0] ?? serverText(worker.displayName);
  return (
    <li class="channel-worker" aria-label={`${kind} ${worker.connectionName}`}>
      <span class="grow">{kind} · {worker.connectionName}</span>
      <span class={worker.state === "running" ? "ok small" : worker.state === "failed" ? "error small" : "small"}>{T.channelStates[worker.state] ?? worker.state}</span>
      {worker.attempts > 0 && <span class="muted small"> {T.channelAttempts(worker.attempts)}</span>}
      {worker.lastError && <p class="error small">{serverText(worker.lastError)}</p>}
    </li>
  );
}

export function ChannelsView() {
  const app = useApp();
  const [plugins, setPlugins] = useState<ChannelPlugin[] | null>(null);
  const [workers, setWorkers] = useState<ChannelWorker[]>([]);
  const [chats, setChats] = useState<ChannelBinding[]>([]);
  const [providers, setProviders] = useState<ProviderView[]>([]);
  const [error, setError] = useState("");

  const refresh = async () => {
    try {
      const listed = (await app.requests.plugins()).filter(isChannel) as unknown as ChannelPlugin[];
      const [status, bindings, services] = await Promise.all([
        app.requests.channelStatus({}), app.requests.channelBindings({}), app.requests.providerList({}),
      ]);
      setPlugins(listed);
      setWorkers(status.channels);
      setChats(bindings.bindings);
      setProviders(services.providers.filter((p) => p.enabled).map((p) => ({ ...p, models: p.models.map(modelName) })));
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
  };
  const { busy, run } = useRefreshingSteps(refresh, setError);
  useEffect(() => {
    void refresh();
    // The workers' states change on their own; the list of states is read again now and then.
    const timer = setInterval(() => {
      void app.requests.channelStatus({}).then((s) => setWorkers(s.channels), () => undefined);
    }, 3000);
    return () => clearInterval(timer);
  }, []);

  return (
    <main class="settings channels" aria-label={T.channels} aria-busy={busy}>
      <h1>{T.channels}</h1>
      <p class="muted small">{T.channelsIntro}</p>
      {error && <p class="error" role="alert">{error}</p>}
      {plugins === null && !error && <p class="muted">{T.loading}</p>}
      <ul class="plugin-list">
        {(plugins ?? []).map((p) => <PluginCard key={p.uuid} plugin={p} busy={busy} run={run} refresh={() => void refresh()} />)}
      </ul>
      <section aria-labelledby="channel-workers-h">
        <h2 id="channel-workers-h">{T.channelWorkers}</h2>
        {workers.length === 0 ? <p class="muted small">{T.channelNoWorkers}</p>
          : <ul class="channel-workers">{workers.map((w) => <Worker key={w.connectionId} worker={w} />)}</ul>}
      </section>
      <section aria-labelledby="channel-chats-h">
        <h2 id="channel-chats-h">{T.channelChats}</h2>
        {providers.length === 0 && chats.length > 0 && <p class="warning small">{T.channelNoProviders}</p>}
        {chats.length === 0 ? <p class="muted small">{T.channelNoChats}</p>
          : <ul class="channel-chats">
              {chats.map((c) => <Chat key={`${c.pluginUuid}/${c.connectionId}/${c.externalKey}`} chat={c} providers={providers} busy={busy} run={run} />)}
            </ul>}
      </section>
    </main>
  );
}
