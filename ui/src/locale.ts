// Imported first: libraries format numbers with `navigator.language`, which is an invalid tag
// ("C") when the desktop runs under the POSIX locale. The page then formats as Chinese.
function valid(tag: string | undefined) {
  try {
    return !!tag && Intl.NumberFormat.supportedLocalesOf([tag]).length >= 0 && !!new Intl.NumberFormat(tag);
  } catch {
    return false;
  }
}
if (typeof navigator !== "undefined" && !valid(navigator.language)) {
  try {
    Object.defineProperty(navigator, "language", { configurable: true, get: () => "zh-CN" });
    Object.defineProperty(navigator, "languages", { configurable: true, get: () => ["zh-CN"] });
  } catch {
    /* a read-only navigator keeps its tag */
  }
}
export {};
