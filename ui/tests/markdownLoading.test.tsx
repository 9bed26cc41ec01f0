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

describe("a finished text drawn again", () => {
  afterEach(() => vi.doUnmock("../src/markdown/render"));

  it("takes the HTML kept from the last time instead of rendering it again", async () => {
    let renders = 0;
    const loader = markdownLoader(async () => ({
      renderMarkdown: (s: string) => {
        renders++;
        return `<p>${s}</p>`;
      },
    }));
    // Before the renderer is here nothing is kept: the plain text must give way once it arrives.
    expect(loader.renderKept("早")).toBe('<div class="plain">早</div>');
    await loader.load();
    expect(loader.renderKept("早")).toBe("<p>早</p>");
    expect(loader.renderKept("早")).toBe("<p>早</p>");
    expect(renders).toBe(1);
  });

  it("keeps a bounded number of texts, the least recently drawn leaving first", async () => {
    const rendered: string[] = [];
    const loader = markdownLoader(async () => ({
      renderMarkdown: (s: string) => {
        rendered.push(s);
        return `<p>${s}</p>`;
      },
    }));
    await loader.load();
    for (let i = 0; i < 1000; i++) loader.renderKept(`text ${i}`);
    rendered.length = 0;
    loader.renderKept("text 999");
    expect(rendered).toEqual([]);
    loader.renderKept("text 0");
    expect(rendered).toEqual(["text 0"]);
    // A text too long to keep is rendered every time.
    const long = "x".repeat(300_000);
    loader.renderKept(long);
    loader.renderKept(long);
    expect(rendered.filter((s) => s === long)).toHaveLength(2);
  });

  it("renders each message once when its session is opened again", async () => {
    vi.resetModules();
    let renders = 0;
    vi.doMock("../src/markdown/render", () => ({
      renderMarkdown: (s: string) => {
        renders++;
        return `<p>${s}</p>`;
      },
    }));
    const { markdown } = await import("../src/markdown/lazy");
    const { Markdown } = await import("../src/views/Transcript");
    await markdown.load();
    const messages = ["第一条 **回答**", "第二条 `code`", "第三条"];
    const box = document.createElement("div");
    for (let visit = 0; visit < 3; visit++) {
      render(
        <div>
          {messages.map((m) => (
            <Markdown key={m} text={m} />
          ))}
        </div>,
        box,
      );
      expect(box.querySelectorAll("p")).toHaveLength(3);
      // Another session's screen takes the place of this one.
      render(<Markdown text={`另一个会话 ${visit}`} />, box);
    }
    expect(renders).toBe(3 + 3);
    render(null, box);
  });
});
