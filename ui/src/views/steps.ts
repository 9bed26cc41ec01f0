// How a settings view runs one of its steps: busy while it runs, the view's list read again
// afterwards whatever happened, and a refused step's message shown over what the reading said.
import { useEffect, useState } from "preact/hooks";
import type { PluginField } from "../bridge/protocol";
import { failureText } from "../state/errors";
import { useApp } from "./context";

export function useRefreshingSteps(refresh: () => Promise<void>, setError: (message: string) => void) {
  const [busy, setBusy] = useState(false);
  const run = async (step: () => Promise<unknown>) => {
    setBusy(true);
    let failure = "";
    try {
      await step();
    } catch (e) {
      failure = failureText(e);
    }
    await refresh();
    if (failure) setError(failure);
    setBusy(false);
  };
  return { busy, run };
}

// A plugin's settings (of one of its connections when `params` names one): read from the
// server, edited on the page, saved key by key, then read again.
export function usePluginFields(params: { uuid: string; connectionId?: string }, savedText: string, onSaved: () => void) {
  const app = useApp();
  const [fields, setFields] = useState<PluginField[] | null>(null);
  const [edits, setEdits] = useState<Record<string, string>>({});
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const load = async () => {
    try {
      setFields((await app.requests.pluginConfig(params)).fields);
      setEdits({});
      setError("");
    } catch (e) {
      setError(failureText(e));
    }
  };
  useEffect(() => void load(), [params.uuid, params.connectionId]);
  const save = async () => {
    setBusy(true);
    try {
      for (const [key, value] of Object.entries(edits)) await app.requests.pluginSetConfig({ ...params, key, value });
      app.toast(savedText);
      await load();
      onSaved();
    } catch (e) {
      setError(failureText(e));
    }
    setBusy(false);
  };
  return { fields, edits, setEdits, error, busy, save };
}
