// What the page adds to a failure text it knows: the cause in plain words and the next step.
// The server's own text is kept as it came; the explanation goes beside it.
import { T, serverText } from "../texts";

/** The next step a failure offers: for now, the model-service settings. */
export type ErrorAction = "providers";

export interface Explained {
  /** the failure text as the server gave it */
  text: string;
  /** the cause in plain words, when the page knows it */
  cause?: string;
  action?: ErrorAction;
}

/** The model service a failure concerns, as far as the page knows it. */
export interface ServiceHint { name?: string; baseUrl?: string }

const RETRY = /^模型请求暂时失败，将在 (\d+) 秒后重试（(\d+)\/(\d+)）。$/;

/** A notice that a model request is retried; later ones replace earlier ones. */
export function isRetryNotice(text: unknown): boolean {
  return typeof text === "string" && RETRY.test(text);
}

function address(s: ServiceHint) {
  const url = s.baseUrl?.trim();
  if (s.name && url) return T.serviceAt(s.name, url);
  return url || s.name || T.unknownService;
}

/** The cause of an HTTP status a model service answered a chat request with. */
function chatStatus(code: number, where: string): string {
  if (code === 401 || code === 403) return T.chatKeyRefused(code, where);
  if (code === 404) return T.chatNotFound(where);
  if (code === 429) return T.chatRateLimited(where);
  if (code >= 500) return T.chatServiceFailing(code, where);
  return T.listStatus(code);
}

export function explain(text: string, service: ServiceHint = {}): Explained {
  const e = explainRaw(text, service);
  return { ...e, text: serverText(e.text) };
}

function explainRaw(text: string, service: ServiceHint): Explained {
  const t = text.trim();
  if (t === "invalid model configuration" || t === "模型未配置") return { text: T.noModel, cause: T.noModelCause, action: "providers" };
  if (t === "拉取模型清单失败") return { text: t, cause: T.listUnreachable(address(service)), action: "providers" };
  const status = /^拉取模型清单失败（HTTP (\d+)）$/.exec(t);
  if (status) {
    const code = Number(status[1]);
    const cause = code === 401 || code === 403 ? T.listRefusedKey : code === 404 ? T.listNotFound : T.listStatus(code);
    return { text: t, cause, action: "providers" };
  }
  const chat = /^模型服务返回 HTTP (\d+)$/.exec(t);
  if (chat) return { text: t, cause: chatStatus(Number(chat[1]), address(service)), action: "providers" };
  // Plain http to a service of the default kind: the local kinds take it on this machine.
  if (t === "模型服务需要 HTTPS 地址" || t.includes("模型服务地址使用明文 HTTP"))
    return { text: t, cause: T.httpNeedsLocalType, action: "providers" };
  if (t.includes("连接模型服务失败")) return { text: t, cause: T.connectFailedCause(address(service)), action: "providers" };
  if (isRetryNotice(t)) return { text: t, cause: T.retryingAt(address(service)), action: "providers" };
  if (t.includes("模型端点未配置或地址无效") || t.includes("模型 Key 未配置"))
    return { text: t, cause: T.checkService(address(service)), action: "providers" };
  return { text };
}

/** A failure's text as the user reads it: the server's fixed texts in the interface language. */
export function failureText(e: unknown): string {
  return serverText(e instanceof Error ? e.message : String(e));
}
