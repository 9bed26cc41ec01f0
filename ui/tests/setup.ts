// jsdom lacks a few browser functions the page's libraries touch at load time.
if (typeof window.matchMedia !== "function") {
  window.matchMedia = ((query: string) => ({
    matches: false, media: query, onchange: null,
    addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {}, dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
}
window.confirm = () => true;
HTMLCanvasElement.prototype.getContext = (() => null) as never;
// Each test starts as a first start of the page: nothing remembered from an earlier one.
beforeEach(() => globalThis.localStorage?.clear());
// The page loads its Markdown renderer right after its first view; tests start with it here.
// (tests/markdownLoading.test.tsx covers the texts drawn before it arrives.)
import { markdown } from "../src/markdown/lazy";
await markdown.load();
