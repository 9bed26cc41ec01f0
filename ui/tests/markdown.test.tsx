import { render } from "preact";
import { renderMarkdown } from "../src/markdown/render";
import { settleable } from "../src/markdown/stream";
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

  it("never settles a block inside an open code fence", () => {
    expect(settleable("段一\n\n段二")).toBe("段一\n\n".length);
    expect(settleable("```\na\n\nb\n")).toBe(0);
    expect(settleable("```\na\n\n```\n\nc")).toBe("```\na\n\n```\n\n".length);
  });
});
