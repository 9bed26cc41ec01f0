// The interface language in force, and how the `language` setting picks it.
import { signal } from "@preact/signals";

export type Language = "zh" | "en";

const LANGUAGE_KEY = "tovira.language";

/** The language the page was last shown in, so a reload starts in it before the settings arrive. */
function remembered(): Language {
  try {
    return globalThis.localStorage?.getItem(LANGUAGE_KEY) === "en" ? "en" : "zh";
  } catch {
    return "zh";
  }
}

/** The language in force; components that read a text re-render when it changes. */
export const language = signal<Language>(remembered());

/**
 * Follows the `language` setting as the host reads it: Chinese exactly for "zh-CN", English
 * for anything else or nothing, which is also what the agent is told.
 */
export function followLanguageSetting(setting: unknown) {
  const next: Language = setting === "zh-CN" ? "zh" : "en";
  language.value = next;
  if (typeof document !== "undefined") document.documentElement.lang = next === "zh" ? "zh-CN" : "en";
  try {
    globalThis.localStorage?.setItem(LANGUAGE_KEY, next);
  } catch {
    // A window without storage starts in Chinese until the settings arrive.
  }
}

