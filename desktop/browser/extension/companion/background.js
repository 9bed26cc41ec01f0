// The companion extension's worker: keeps one WebSocket to the Tovira desktop application
// on loopback, pairs with it when the user asks (the code shown here must match the one the
// application shows, and the user confirms it on both sides), proves the pairing token with
// HMAC-SHA256 on every connection, and carries out the application's tab, debugger and
// download requests.
"use strict";

const ADDRESS = "ws://127.0.0.1:17891/extension";
// The role labels of the proofs; the application uses the same two.
const EXTENSION_ROLE = "ext:";
const APPLICATION_ROLE = "app:";
const LOAD_LIMIT_MS = 30000;
// After the application went away (quit, restarted, bridge switched off) the connection is
// tried again after these pauses, then every last one, besides the alarm's retry.
const RETRY_PAUSES_MS = [1000, 2000, 4000, 8000, 15000];

const state = {
  socket: null,
  status: "disconnected", // disconnected, connecting, connected, pairing
  pairingCode: "",
  wantPairing: false,
  reconnectNow: false,
  lastError: "",
};

// ---- storage -------------------------------------------------------------------------

async function storedToken() {
  const { token } = await chrome.storage.local.get("token");
  return typeof token === "string" ? token : "";
}

async function sessionMap(name) {
  const got = await chrome.storage.session.get(name);
  return got[name] || {};
}

async function saveSessionMap(name, value) {
  await chrome.storage.session.set({ [name]: value });
}

// The maps are read, changed and written back by operations that run at the same time (the
// actions of different session keys run in parallel), so the changes of one map run one at
// a time: otherwise one change overwrites another and, say, a closed session's tab is never
// released. `change` edits the map in place; its answer is the call's.
const mapChanges = {};

function changeSessionMap(name, change) {
  const run = (mapChanges[name] || Promise.resolve()).then(async () => {
    const map = await sessionMap(name);
    const answer = change(map);
    await saveSessionMap(name, map);
    return answer;
  });
  mapChanges[name] = run.catch(() => {});
  return run;
}

function forgetWorlds(tabId) {
  return changeSessionMap("worlds", (worlds) => {
    for (const key of Object.keys(worlds)) if (key.startsWith(tabId + "/")) delete worlds[key];
  });
}

// ---- proofs --------------------------------------------------------------------------

function toHex(buffer) {
  return [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

async function hmacHex(token, role, nonce) {
  const key = await crypto.subtle.importKey("raw", new TextEncoder().encode(token), { name: "HMAC", hash: "SHA-256" },
                                            false, ["sign"]);
  return toHex(await crypto.subtle.sign("HMAC", key, new TextEncoder().encode(role + nonce)));
}

function freshNonce() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return toHex(bytes);
}

// ---- connection ----------------------------------------------------------------------

function publish() {
  chrome.runtime.sendMessage({ kind: "status", state: { ...state, socket: undefined } }).catch(() => {});
}

function setStatus(status, extra = {}) {
  Object.assign(state, { status }, extra);
  publish();
}

function send(socket, frame) {
  if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(frame));
}

// Set while connect() reads the stored token: the start-up call, the alarm and the user's
// "Pair" can all arrive in that time, and only one of them may open a connection.
let opening = false;
let retries = 0;
let retryTimer = null;

// Runs `then` after the pause for the try numbered `tries` (0 for the first).
function afterPause(tries, then) {
  return setTimeout(then, RETRY_PAUSES_MS[Math.min(tries, RETRY_PAUSES_MS.length - 1)]);
}

function retrySoon() {
  if (retryTimer) return;
  retryTimer = afterPause(retries++, () => {
    retryTimer = null;
    connect();
  });
}

// The application closes with "replaced" both when another browser took the connection and
// when it deselected this one: it is quitting, or its bridge was switched off or given a new
// token. Connecting again at once would take the connection back from the other browser, so
// a connection is only opened and closed again, first right away and then after the same
// pauses as the retries: once nothing answers, the application is gone and the usual
// retries connect as soon as it is back. While it answers (another browser holds the
// connection, or a quitting application had not yet closed its port) the alarm still
// connects, as before.
let probing = null;
let probes = 0;
let probeTimer = null;

function probeSoon() {
  if (probeTimer) return;
  probeTimer = afterPause(probes++, () => {
    probeTimer = null;
    probeApplication();
  });
}

function probeApplication() {
  if (state.socket || probing) return;
  let socket;
  try {
    socket = new WebSocket(ADDRESS);
  } catch {
    retrySoon();
    return;
  }
  probing = socket;
  let answered = false;
  socket.onopen = () => {
    answered = true;
    socket.close(1000, "probe");
  };
  socket.onclose = () => {
    probing = null;
    if (state.socket) return;
    if (answered) probeSoon();
    else retrySoon();
  };
  socket.onerror = () => {};
}

async function connect() {
  if (state.socket || opening) return;
  opening = true;
  let token;
  try {
    token = await storedToken();
  } finally {
    opening = false;
  }
  if (!token && !state.wantPairing) {
    setStatus("disconnected");
    return;
  }
  let socket;
  try {
    socket = new WebSocket(ADDRESS);
  } catch (e) {
    setStatus("disconnected", { lastError: String(e) });
    return;
  }
  state.socket = socket;
  setStatus("connecting");
  let myNonce = "";
  let authenticated = false;
  // A connection that has been replaced speaks no more for the worker.
  const current = () => state.socket === socket;
  // Frames are handled in the order they came: the application sends its first request
  // right after its welcome, and that request must not be looked at before the welcome's
  // proof is checked, however long the check takes.
  let inOrder = Promise.resolve();
  socket.onmessage = (event) => {
    inOrder = inOrder.then(() => handle(event)).catch(() => {});
  };
  const handle = async (event) => {
    if (!current()) return;
    let frame;
    try {
      frame = JSON.parse(event.data);
    } catch {
      return;
    }
    if (!frame || typeof frame !== "object") return;
    switch (frame.type) {
      case "challenge": {
        const current = await storedToken();
        if (state.wantPairing || !current) {
          send(socket, { type: "pair" });
          return;
        }
        myNonce = freshNonce();
        send(socket, {
          type: "hello",
          nonce: myNonce,
          proof: await hmacHex(current, EXTENSION_ROLE, frame.nonce),
          userAgent: navigator.userAgent,
          extension: chrome.runtime.getManifest().version,
        });
        return;
      }
      case "welcome": {
        // The application proves it holds the same token.
        const expected = await hmacHex(await storedToken(), APPLICATION_ROLE, myNonce);
        if (frame.proof !== expected) {
          socket.close(1000, "bad application proof");
          return;
        }
        authenticated = true;
        retries = 0;
        probes = 0;
        setStatus("connected", { lastError: "" });
        return;
      }
      case "pairOffer":
        setStatus("pairing", { pairingCode: String(frame.code || "") });
        return;
      case "paired":
        if (typeof frame.token === "string") await chrome.storage.local.set({ token: frame.token });
        state.wantPairing = false;
        state.pairingCode = "";
        return;
      case "ping":
        send(socket, { type: "pong" });
        return;
      default:
        break;
    }
    // A request runs beside the frames after it, so a long page action holds back neither
    // pings nor other sessions' requests.
    if (authenticated && Number.isInteger(frame.id) && frame.id >= 0) answer(socket, frame);
  };
  socket.onclose = (event) => {
    if (!current()) return;
    state.socket = null;
    if (event.code === 4001) state.lastError = "The application did not accept this pairing; pair again.";
    // A pairing that ended without a token is not tried again by itself.
    if (event.code === 1000 && event.reason === "declined") state.wantPairing = false;
    if (event.code === 4005 || event.code === 4006) state.wantPairing = false;
    if (event.code === 4005)
      state.lastError =
        event.reason === "another pairing is waiting"
          ? "Another pairing is waiting for an answer in the application. Answer or let it expire, then pair again."
          : "Too many pairing attempts. Wait a minute, then pair again.";
    if (event.code === 4006 && event.reason === "pair timeout")
      state.lastError = "The pairing was not confirmed in time; pair again.";
    if (event.code === 4003) state.lastError = "";
    setStatus("disconnected", { pairingCode: "" });
    // A paired extension, or one the user just asked to pair, connects again at once;
    // otherwise the alarm retries.
    const again = event.code === 4003 || state.reconnectNow;
    state.reconnectNow = false;
    if (again) connect();
    // Gone without a word (refused, dropped, going away): the application may be back soon.
    else if (event.code === 1001 || event.code === 1005 || event.code === 1006) retrySoon();
    // Replaced or deselected: whether the application is still there decides.
    else if (event.code === 4002) {
      probes = 0;
      probeApplication();
    }
    // Other closes the application chose (declined, a refused proof) wait for the alarm.
  };
  socket.onerror = () => {};
}

async function answer(socket, frame) {
  let reply;
  try {
    reply = { id: frame.id, ok: true, result: await perform(String(frame.op), frame.args || {}) };
  } catch (e) {
    reply = { id: frame.id, ok: false, error: String(e && e.message ? e.message : e) };
  }
  send(socket, reply);
}

function pairAnswer(accept) {
  if (!state.socket) return;
  send(state.socket, { type: accept ? "pairAccept" : "pairReject" });
  if (!accept) state.wantPairing = false;
}

// ---- operations ----------------------------------------------------------------------

function waitForLoad(tabId) {
  return new Promise((resolve) => {
    const done = () => {
      chrome.tabs.onUpdated.removeListener(listener);
      clearTimeout(timer);
      chrome.tabs.get(tabId).then(resolve, () => resolve(null));
    };
    const listener = (id, change) => {
      if (id === tabId && change.status === "complete") done();
    };
    const timer = setTimeout(done, LOAD_LIMIT_MS);
    chrome.tabs.onUpdated.addListener(listener);
    chrome.tabs.get(tabId).then((tab) => {
      if (tab.status === "complete" && tab.url && tab.url !== "about:blank") done();
    }, done);
  });
}

async function attach(tabId) {
  const attached = await sessionMap("attached");
  if (attached[tabId]) return;
  try {
    await chrome.debugger.attach({ tabId }, "1.3");
  } catch (e) {
    if (!String(e).includes("Another debugger")) throw e;
  }
  await changeSessionMap("attached", (map) => {
    map[tabId] = true;
  });
}

async function detach(tabId) {
  await changeSessionMap("attached", (map) => {
    delete map[tabId];
  });
  await forgetWorlds(tabId);
  await chrome.debugger.detach({ tabId }).catch(() => {});
}

// The tabs each owner tag has worked in, its own and the user's: the world name of a session
// is its owner tag, so every tab a session reads is noted here.
async function noteUse(owner, tabId) {
  const used = await sessionMap("used");
  if ((used[owner] || []).includes(tabId)) return;
  await changeSessionMap("used", (map) => {
    map[owner] = [...new Set([...(map[owner] || []), tabId])];
  });
}

async function cdp(tabId, method, params) {
  await attach(tabId);
  if (method === "Page.createIsolatedWorld" && params && params.worldName) {
    await noteUse(String(params.worldName), tabId);
    // The same world name on the same frame gives back the world made before, so the
    // element references the page-control script stored there are still found.
    const key = `${tabId}/${params.frameId}/${params.worldName}`;
    const worlds = await sessionMap("worlds");
    if (worlds[key]) {
      const probe = await chrome.debugger
        .sendCommand({ tabId }, "Runtime.evaluate", { expression: "1", contextId: worlds[key] })
        .catch(() => null);
      if (probe && !probe.exceptionDetails) return { executionContextId: worlds[key] };
    }
    const made = await chrome.debugger.sendCommand({ tabId }, method, params);
    await changeSessionMap("worlds", (map) => {
      map[key] = made.executionContextId;
    });
    return made;
  }
  return (await chrome.debugger.sendCommand({ tabId }, method, params || {})) || {};
}

function remember(owner, tabId) {
  return changeSessionMap("owners", (owners) => {
    owners[owner] = [...new Set([...(owners[owner] || []), tabId])];
  });
}

// An interrupted download was cancelled only when someone cancelled it; a refused or broken
// transfer is a failure the application reports as such.
function downloadState(item) {
  if (item.state === "in_progress") return "pending";
  if (item.state === "complete") return "complete";
  if (item.state === "interrupted") return item.error === "USER_CANCELED" ? "cancelled" : "failed";
  return String(item.state);
}

async function perform(op, args) {
  switch (op) {
    case "tabs.list": {
      const tabs = await chrome.tabs.query({});
      return tabs.map((t) => ({ tabId: t.id, url: t.url || "", title: t.title || "", active: !!t.active }));
    }
    case "tabs.get": {
      const tab = await chrome.tabs.get(args.tabId);
      return { url: tab.url || "", status: tab.status || "" };
    }
    case "tabs.create": {
      const tab = await chrome.tabs.create({ url: args.url, active: false });
      if (args.owner) await remember(String(args.owner), tab.id);
      const loaded = (await waitForLoad(tab.id)) || tab;
      return { tabId: tab.id, url: loaded.url || loaded.pendingUrl || "" };
    }
    case "tabs.navigate": {
      await chrome.tabs.update(args.tabId, { url: args.url });
      const loaded = (await waitForLoad(args.tabId)) || {};
      return { tabId: args.tabId, url: loaded.url || "" };
    }
    case "tabs.cleanup": {
      const owner = String(args.owner);
      const tabs = await changeSessionMap("owners", (owners) => {
        const owned = owners[owner] || [];
        delete owners[owner];
        return owned;
      });
      const used = await changeSessionMap("used", (map) => {
        const seen = map[owner] || [];
        delete map[owner];
        return seen;
      });
      for (const tabId of tabs) {
        await detach(tabId);
        await chrome.tabs.remove(tabId).catch(() => {});
      }
      // The user's own tabs stay open; the debugger lets go of those no other session uses.
      const others = new Set([
        ...Object.values(await sessionMap("owners")).flat(),
        ...Object.values(await sessionMap("used")).flat(),
      ]);
      for (const tabId of used) {
        if (tabs.includes(tabId)) continue;
        if (others.has(tabId)) {
          await changeSessionMap("worlds", (worlds) => {
            for (const key of Object.keys(worlds))
              if (key.startsWith(tabId + "/") && key.endsWith("/" + owner)) delete worlds[key];
          });
        } else {
          await detach(tabId);
        }
      }
      return {};
    }
    case "cdp":
      return cdp(args.tabId, String(args.method), args.params);
    case "downloads.managedStart": {
      const id = await chrome.downloads.download({ url: args.url, saveAs: false });
      await changeSessionMap("downloads", (watches) => {
        watches[String(args.watchId)] = id;
      });
      return {};
    }
    case "downloads.managedStatus": {
      const watches = await sessionMap("downloads");
      const id = watches[String(args.watchId)];
      if (id === undefined) throw new Error("unknown download");
      const [item] = await chrome.downloads.search({ id });
      if (!item) return { state: "cancelled", path: "", size: 0 };
      return { state: downloadState(item), path: item.filename || "", size: item.fileSize || 0 };
    }
    case "downloads.managedCancel": {
      const watches = await sessionMap("downloads");
      const id = watches[String(args.watchId)];
      if (id !== undefined) await chrome.downloads.cancel(id).catch(() => {});
      return {};
    }
    case "downloads.managedRelease": {
      await changeSessionMap("downloads", (watches) => {
        delete watches[String(args.watchId)];
      });
      return {};
    }
    default:
      throw new Error("unknown operation");
  }
}

// ---- lifecycle -----------------------------------------------------------------------

chrome.debugger.onDetach.addListener((source) => {
  if (source.tabId === undefined) return;
  changeSessionMap("attached", (map) => {
    delete map[source.tabId];
  }).catch(() => {});
});

chrome.tabs.onRemoved.addListener((tabId) => {
  changeSessionMap("attached", (map) => {
    delete map[tabId];
  }).catch(() => {});
  forgetWorlds(tabId).catch(() => {});
});

chrome.tabs.onUpdated.addListener((tabId, change) => {
  if (change.status !== "loading") return;
  forgetWorlds(tabId).catch(() => {});
});

chrome.runtime.onMessage.addListener((message, _sender, reply) => {
  if (!message || typeof message !== "object") return false;
  if (message.kind === "get") {
    reply({ ...state, socket: undefined });
    // Opening the popup tries the connection at once, so after the application restarts
    // (or dropped the pairing) the popup shows where things stand without waiting for the
    // next retry.
    if (!state.socket) connect();
  }
  if (message.kind === "pair") {
    state.wantPairing = true;
    state.lastError = "";
    state.reconnectNow = true;
    if (state.socket) state.socket.close(1000, "pairing");
    else connect();
  }
  if (message.kind === "accept") pairAnswer(true);
  if (message.kind === "reject") pairAnswer(false);
  if (message.kind === "forget") {
    chrome.storage.local.remove("token");
    if (state.socket) state.socket.close(1000, "forgotten");
  }
  return false;
});

chrome.alarms.create("reconnect", { periodInMinutes: 0.5 });
chrome.alarms.onAlarm.addListener(() => connect());
chrome.runtime.onStartup.addListener(() => connect());
chrome.runtime.onInstalled.addListener(() => connect());
connect();
