import { localDate, localDateTime } from "../src/state/dateFormat";
import { shortDate } from "../src/state/sessionList";

// Wednesday 2026-12-23, 15:00 local time.
const NOW = new Date(2026, 11, 23, 15, 0);

describe("dates on the page", () => {
  const Real = Intl.DateTimeFormat;
  let made = 0;
  beforeEach(() => {
    made = 0;
    // Counts the formatters made; each one holds native date symbols the collector does not see.
    const Counting = function (this: unknown, ...args: ConstructorParameters<typeof Real>) {
      made++;
      return new Real(...args);
    } as unknown as typeof Intl.DateTimeFormat;
    Object.assign(Counting, Real);
    Intl.DateTimeFormat = Counting;
  });
  afterEach(() => {
    Intl.DateTimeFormat = Real;
  });

  it.each([
    ["a sidebar row today", (i: number) => shortDate(new Date(2026, 11, 23, 9, i % 60).getTime(), NOW, "en"), /^\d\d:\d\d$/],
    ["a sidebar row this week", (i: number) => shortDate(new Date(2026, 11, 21, 1 + (i % 20)).getTime(), NOW, "en"), /^Mon$/],
    ["a sidebar row this year", (i: number) => shortDate(new Date(2026, 2, 1 + (i % 28)).getTime(), NOW, "en"), /^3\/\d+$/],
    ["a schedule's next run", (i: number) => localDateTime(new Date(2026, 2, 1 + (i % 28), 10, 5, 7), "en"), /^3\/\d+\/2026, 10:05:07 AM$/],
    ["a usage day", (i: number) => localDate(new Date(2026, 2, 1 + (i % 28)), "en"), /^3\/\d+\/2026$/],
  ])("formats %s through one formatter, however many are shown", (_, show, shape) => {
    for (let i = 0; i < 200; i++) expect(show(i)).toMatch(shape);
    expect(made).toBeLessThanOrEqual(1);
  });

  it("writes what the engine's own locale methods write", () => {
    const d = new Date(2026, 6, 4, 18, 30, 9);
    for (const locale of ["en", "zh-CN", "de"]) {
      expect(localDate(d, locale)).toBe(d.toLocaleDateString(locale));
      expect(localDateTime(d, locale)).toBe(d.toLocaleString(locale));
    }
    expect(localDateTime(d)).toBe(d.toLocaleString());
  });

  it("keeps a language switch's formatters apart and an invalid locale refused", () => {
    const d = new Date(2026, 6, 4);
    expect(localDate(d, "en")).not.toBe(localDate(d, "zh-CN"));
    expect(() => localDate(d, "not a locale!")).toThrow(RangeError);
    expect(shortDate(d.getTime(), NOW, "not a locale!")).toBe(d.toISOString().slice(0, 10));
  });
});
