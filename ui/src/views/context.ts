// The application state handed to every view.
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { AppState } from "../state/app";

export const AppContext = createContext<AppState | null>(null);

export function useApp(): AppState {
  const app = useContext(AppContext);
  if (!app) throw new Error("AppContext missing");
  return app;
}

/** Counters the tests and the figures read: how often the heavy components rendered. */
export const renderStats = { transcript: 0, rows: 0 };
