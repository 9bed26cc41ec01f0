// jsdom lacks a few browser functions the page's libraries touch at load time.
if (typeof window.matchMedia !== "function") {
  window.matchMedia = ((query: string) => ({
    matches: false, media: query, onchange: null,
    addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {}, dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
}
// The page asks in its own dialog (tests/page.tsx answerDialog); a raw browser question would
// show the engine's own window, in its own language.
for (const name of ["alert", "confirm", "prompt"] as const)
  window[name] = (() => { throw new Error(`the page called window.${name}`); }) as never;
HTMLCanvasElement.prototype.getContext = (() => null) as never;
// Each test starts as a first start of the page: nothing remembered from an earlier one.
beforeEach(() => globalThis.localStorage?.clear());
// The page loads its Markdown renderer right after its first view; tests start with it here.
// (tests/markdownLoading.test.tsx covers the texts drawn before it arrives.)
import { markdown } from "../src/markdown/lazy";
await markdown.load();
