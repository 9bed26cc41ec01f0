import { render } from "preact";
import { act } from "preact/test-utils";
import { renderMarkdown } from "../src/markdown/render";
import { PLAIN_TAIL, Settler, settleable } from "../src/markdown/stream";
import { markdown } from "../src/markdown/lazy";
import { Markdown, StreamingMarkdown } from "../src/views/Transcript";

const HOSTILE = [
  '<img src=x onerror="alert(1)">',
  "[点我](javascript:alert(1))",
  "[大写](JaVaScRiPt:alert(1))",
  "[编码](&#106;avascript:alert(1))",
  "![图](javascript:alert(1))",
  '<a href="javascript:alert(1)">原始链接</a>',
  "<script>alert(1)</script>",
  '<svg onload="alert(1)"></svg>',
  '<iframe src="https://example.com"></iframe>',
  "[数据](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)",
  "```html\n<img src=x onerror=alert(1)>\n```",
  "![跟踪](https://tracker.example/p.png?q=secret)",
].join("\n\n");

function assertInert(root: Element) {
  for (const el of Array.from(root.querySelectorAll("*"))) {
    for (const attr of Array.from(el.attributes)) {
      expect(attr.name.startsWith("on"), `${el.tagName} ${attr.name}`).toBe(false);
      if (attr.name === "href") expect(attr.value).toMatch(/^(https?:|mailto:|#)/i);
      if (attr.name === "src") expect(attr.value).toMatch(/^data:image\//i);
    }
  }
  expect(root.querySelector("script, iframe, svg, object, embed, style")).toBeNull();
}

describe("untrusted Markdown", () => {
  it("renders <img onerror> and javascript: links inert", () => {
    const host = document.createElement("div");
    host.innerHTML = renderMarkdown(HOSTILE);
    assertInert(host);
    // The text stays readable: the hostile HTML is shown, not run.
    expect(host.textContent).toContain("<img src=x onerror=");
    expect(host.textContent).toContain("点我");
  });

  it.each([
    ["finished", (t: string) => <Markdown text={t} />],
    ["streaming", (t: string) => <StreamingMarkdown text={t} />],
  ])("stays inert in the %s message view", (_n, view) => {
    const root = document.createElement("div");
    render(view(HOSTILE), root);
    assertInert(root);
    render(null, root);
  });

  it("shows a remote image as a link and keeps inline images", () => {
    const host = document.createElement("div");
    host.innerHTML = renderMarkdown("![远程](https://a.example/x.png)\n\n![内联](data:image/png;base64,iVBORw0KGgo=)");
    expect(host.querySelectorAll("img")).toHaveLength(1);
    expect(host.querySelector("img")!.getAttribute("src")).toMatch(/^data:image\/png/);
    expect(host.querySelector("a")!.getAttribute("href")).toBe("https://a.example/x.png");
  });

  it("lets model output carry no classes of the page", () => {
    const host = document.createElement("div");
    host.innerHTML = renderMarkdown('<div class="card approval">假卡片</div>\n\n[x](https://a.b)');
    expect(host.querySelector(".card, .approval")).toBeNull();
    // markdown-it escapes raw HTML; a class can only arrive through the highlighter.
    host.innerHTML = renderMarkdown("```js\nconst a = 1;\n```");
    expect(host.querySelector("code.hljs.language-js")).not.toBeNull();
  });

  it("keeps safe links and highlights code", () => {
    const host = document.createElement("div");
    host.innerHTML = renderMarkdown("[文档](https://example.com/a)\n\n```js\nconst a = 1;\n```");
    const a = host.querySelector("a")!;
    expect(a.getAttribute("href")).toBe("https://example.com/a");
    expect(a.getAttribute("rel")).toContain("noopener");
    expect(host.querySelector("pre.code code.language-js .hljs-keyword")).not.toBeNull();
  });

  it("links only what is written as an address, never a file name", () => {
    const host = document.createElement("div");
    const cases: [string, string | null][] = [
      ["先看 plan.md 再改 main.rs", null],
      ["notes.txt and README.md", null],
      ["example.com", null],
      ["https://example.com/a", "https://example.com/a"],
      ["www.example.com", "http://www.example.com"],
      ["写信给 a@b.com", "mailto:a@b.com"],
    ];
    for (const [source, href] of cases) {
      host.innerHTML = renderMarkdown(source);
      expect(host.querySelector("a")?.getAttribute("href") ?? null, source).toBe(href);
      expect(host.textContent!.trim(), source).toBe(source);
    }
  });

  it("names a code block's language above it and copies the code alone", async () => {
    const host = document.createElement("div");
    host.innerHTML = renderMarkdown("```python\nprint(1)\n```\n\n```mermaid\ngraph TD\n```\n\n```\nplain\n```");
    const labels = Array.from(host.querySelectorAll("pre.code")).map((pre) => pre.querySelector(".code-lang")?.textContent ?? null);
    expect(labels).toEqual(["python", "mermaid", null]);
    // A fence's info is model output: shown as text, never as markup, and kept short.
    host.innerHTML = renderMarkdown("```<img/src=x/onerror=alert(1)>" + "x".repeat(40) + "\nbody\n```");
    expect(host.querySelector("img")).toBeNull();
    expect(host.querySelector(".code-lang")!.textContent!.length).toBeLessThanOrEqual(25);
    const root = document.createElement("div");
    document.body.appendChild(root);
    const written: string[] = [];
    Object.defineProperty(navigator, "clipboard", { value: { writeText: async (t: string) => void written.push(t) }, configurable: true });
    await markdown.load();
    await act(() => render(<Markdown text={"```python\nprint(1)\n```"} />, root));
    (root.querySelector("pre.code .copy") as HTMLButtonElement).click();
    expect(written).toEqual(["print(1)\n"]);
    render(null, root);
    root.remove();
  });

  it("never settles a block inside an open code fence", () => {
    expect(settleable("段一\n\n段二")).toBe("段一\n\n".length);
    expect(settleable("```\na\n\nb\n")).toBe(0);
    expect(settleable("```\na\n\n```\n\nc")).toBe("```\na\n\n```\n\n".length);
  });
});

describe("a long streamed answer", () => {
  // Answers of `size` characters in the shapes a model writes: one fenced block, lines with no
  // blank line between them, paragraphs.
  const line = (i: number) => `line ${i}: the quick brown fox jumps over the lazy dog\n`;
  function answer(shape: "code" | "lines" | "prose", size: number) {
    let text = shape === "code" ? "The file:\n\n```text\n" : "Here:\n\n";
    for (let i = 0; text.length < size; i++) text += line(i) + (shape === "prose" && i % 5 === 4 ? "\n" : "");
    return shape === "code" ? text + "```\n" : text;
  }
  // Feeds `text` to the view in pieces, as frames of a stream do; calls `each` after each frame.
  function stream(text: string, piece: number, each: (root: HTMLElement) => void = () => {}) {
    const root = document.createElement("div");
    for (let at = piece; at < text.length + piece; at += piece) {
      render(<StreamingMarkdown text={text.slice(0, at)} />, root);
      each(root);
    }
    return root;
  }

  it.each(["code", "lines"] as const)("writes a long plain tail (%s) into the page once, not again on every frame", (shape) => {
    const text = answer(shape, 200_000);
    const piece = 2_000;
    let written = 0;
    let frames = 0;
    let observer: MutationObserver | null = null;
    const count = (records: MutationRecord[]) => {
      for (const r of records) {
        if (r.type === "characterData") written += (r.target as Text).data.length;
        for (const n of Array.from(r.addedNodes)) written += n.textContent?.length ?? 0;
      }
    };
    const root = stream(text, piece, (r) => {
      if (!observer) {
        observer = new MutationObserver(() => {});
        observer.observe(r, { subtree: true, childList: true, characterData: true });
      }
      count(observer.takeRecords());
      frames++;
    });
    observer!.disconnect();
    // Drawn whole, in order: the plain pieces and the live one hold the answer after its opening.
    const shown = Array.from(root.querySelectorAll(".plain")).map((e) => e.textContent).join("");
    expect(text.endsWith(shown)).toBe(true);
    expect(shown.length).toBeGreaterThan(text.length - 2 * PLAIN_TAIL);
    expect(root.querySelectorAll(".caret")).toHaveLength(1);
    // Each frame writes its new text and at most the live piece again: rewriting the whole
    // tail would write the answer's length about frames / 2 times over.
    expect(written).toBeLessThan(text.length + frames * 2 * (PLAIN_TAIL + piece));
    render(null, root);
  });

  it("settles the same blocks reading each line once as reading the whole rest on every frame", () => {
    const texts = [
      answer("prose", 30_000),
      answer("code", 20_000) + "\n\nafter the fence\n\nand more",
      "a\n\n\n\nb\n \t\nc\r\n\r\nd\n\u3000\ne\n~~~\nin\n\nfence\n~~~\n\nf\n   ```js\nx\n\n   ```\n\ng",
      "\n\nstarts blank\n\n",
    ];
    for (const text of texts)
      for (const piece of [1, 7, 64, 1_000]) {
        const whole: number[] = [];
        let settled = 0;
        const settler = new Settler();
        const incremental: number[] = [];
        for (let at = piece; at < text.length + piece; at += piece) {
          const seen = text.slice(0, at);
          const cut = settleable(seen.slice(settled));
          if (cut > 0) whole.push((settled += cut));
          const point = settler.advance(seen);
          if (point > 0) incremental.push(point);
        }
        expect(incremental, JSON.stringify({ text: text.slice(0, 40), piece })).toEqual(whole);
      }
  });
});
