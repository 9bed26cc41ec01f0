// Model output drawn before the Markdown renderer's chunk has arrived: shown as plain text,
// never as markup, and drawn formatted once the renderer is here.
import { render } from "preact";
import { act } from "preact/test-utils";
import { markdownLoader, plainHtml } from "../src/markdown/lazy";

const HOSTILE = [
  '<img src=x onerror="alert(1)">',
  "<script>alert(1)</script>",
  '<a href="javascript:alert(1)">链接</a>',
  "**粗体** & \"引号\" 'single'",
  "第一行\n第二行\n\n第二段",
];

describe("model output before the renderer arrives", () => {
  it.each(HOSTILE)("shows %j as the text itself", (source) => {
    const box = document.createElement("div");
    box.innerHTML = plainHtml(source);
    expect(box.querySelectorAll("*").length).toBe(1);
    expect(box.firstElementChild?.className).toBe("plain");
    expect(box.textContent).toBe(source);
  });

  it("draws nothing for blank text", () => {
    expect(plainHtml("  \n ")).toBe("");
  });

  it("loads the renderer once, on the first text, and tries again after a failed load", async () => {
    let calls = 0;
    let fail = true;
    const loader = markdownLoader(async () => {
      calls++;
      if (fail) throw new Error("chunk missing");
      return { renderMarkdown: (s: string) => `<p>${s}</p>` };
    });
    expect(loader.render("a")).toBe('<div class="plain">a</div>');
    expect(loader.render("b")).toBe('<div class="plain">b</div>');
    await expect(loader.load()).rejects.toThrow("chunk missing");
    expect(calls).toBe(1);
    expect(loader.ready.value).toBe(false);
    fail = false;
    await loader.load();
    expect(calls).toBe(2);
    expect(loader.ready.value).toBe(true);
    expect(loader.render("c")).toBe("<p>c</p>");
    await loader.load();
    expect(calls).toBe(2);
  });
});

describe("the transcript's Markdown before and after the renderer arrives", () => {
  let open: () => void = () => undefined;
  beforeEach(() => {
    // A page just started: its own loader, and a renderer chunk that arrives when the test says.
    vi.resetModules();
    const gate = new Promise<void>((resolve) => (open = resolve));
    vi.doMock("../src/markdown/render", async () => {
      const actual = await vi.importActual<typeof import("../src/markdown/render")>("../src/markdown/render");
      await gate;
      return actual;
    });
  });
  afterEach(() => vi.doUnmock("../src/markdown/render"));

  it.each([
    ["a finished text", "Markdown"],
    ["a streamed text", "StreamingMarkdown"],
  ] as const)("%s is plain first, then formatted", async (_name, component) => {
    const { markdown } = await import("../src/markdown/lazy");
    const views = await import("../src/views/Transcript");
    const View = views[component];
    const box = document.createElement("div");
    const text = '**粗体**\n\n<img src=x onerror="alert(1)">\n\n';
    render(<View text={text} />, box);
    expect(markdown.ready.value).toBe(false);
    expect(box.querySelector("strong")).toBeNull();
    expect(box.querySelector("img")).toBeNull();
    expect(box.textContent).toContain("**粗体**");
    await act(async () => {
      open();
      await markdown.load();
    });
    expect(box.querySelector("strong")?.textContent).toBe("粗体");
    expect(box.querySelector("img")).toBeNull();
    expect(box.textContent).not.toContain("**");
    render(null, box);
  });
});
