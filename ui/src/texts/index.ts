// The page's own texts, in Chinese and in English; the interface language setting picks the
// table. Each view's texts live in a file of their own here; the server's fixed texts are
// shown as they come, or explained in English where the page knows them (server.ts).
import { language } from "./language";
import * as chat from "./chat";
import * as fields from "./fields";
import * as services from "./services";
import * as settings from "./settings";

const zh = { ...chat.zh, ...settings.zh, ...services.zh, ...fields.zh };
const en: typeof zh = { ...chat.en, ...settings.en, ...services.en, ...fields.en };

export type Texts = typeof zh;

export { language, followLanguageSetting, type Language } from "./language";
export { serverFixed, serverLines, serverText, shownText } from "./server";
export type { FieldText } from "./fields";

export const T: Texts = new Proxy({} as Texts, {
  get: (_, key) => (language.value === "en" ? en : zh)[key as keyof Texts],
});
