// The popup: what the worker's connection is doing, the pairing code to compare with the
// application's, and the user's answers.
"use strict";

const LABELS = {
  disconnected: "Not connected to Tovira.",
  connecting: "Connecting to Tovira…",
  connected: "Connected to Tovira.",
  pairing: "Pairing with Tovira.",
};

function show(state) {
  if (!state) return;
  document.getElementById("status").textContent = LABELS[state.status] || state.status;
  const pairing = state.status === "pairing" && state.pairingCode;
  document.getElementById("pairing").hidden = !pairing;
  document.getElementById("code").textContent = state.pairingCode || "";
  document.getElementById("error").textContent = state.lastError || "";
}

for (const kind of ["pair", "accept", "reject", "forget"]) {
  document.getElementById(kind).addEventListener("click", () => chrome.runtime.sendMessage({ kind }));
}
chrome.runtime.onMessage.addListener((message) => {
  if (message && message.kind === "status") show(message.state);
});
chrome.runtime.sendMessage({ kind: "get" }).then(show, () => {});
