// Dates shown on the page, each kind through one formatter made once per locale. Every
// Intl.DateTimeFormat (and every toLocaleString call, which makes one inside) holds a calendar,
// date symbols and number formatters of its own, tens of KiB the JavaScript engine does not
// count towards collecting: one made per sidebar row per render piled up between full
// collections and grew the window turn after turn.
const kept = new Map<string, Intl.DateTimeFormat>();
// Locales change rarely (a language switch); the kinds of dates are few.
const KEPT_LIMIT = 32;

export function dateFormat(locale: string | undefined, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `${locale ?? ""}\u0000${JSON.stringify(options)}`;
  let format = kept.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, options);
    if (kept.size >= KEPT_LIMIT) kept.clear();
    kept.set(key, format);
  }
  return format;
}

const DATE: Intl.DateTimeFormatOptions = { year: "numeric", month: "numeric", day: "numeric" };
const DATE_TIME: Intl.DateTimeFormatOptions = { ...DATE, hour: "numeric", minute: "numeric", second: "numeric" };

/** A day, as `toLocaleDateString(locale)` writes it. */
export function localDate(d: Date, locale?: string): string {
  return dateFormat(locale, DATE).format(d);
}

/** A moment, as `toLocaleString()` writes it. */
export function localDateTime(d: Date, locale?: string): string {
  return dateFormat(locale, DATE_TIME).format(d);
}
