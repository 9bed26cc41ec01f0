// Bundles the page into one directory: index.html, main.js, main.css (with fonts/images inlined),
// chunks/ with the code the first view does not need (the Markdown renderer, the charts), loaded
// when it is first used, and the overlay window's page beside it: overlay.html, overlay.js,
// overlay.css, one file each.
// Usage: node build.mjs [outdir] [--preview]   (default: dist)
// --preview also writes preview.html: the page with a scripted stand-in for the desktop shell.
import { build } from "esbuild";
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const preview = args.includes("--preview");
const out = resolve(args.find((a) => !a.startsWith("--")) ?? join(here, "dist"));
if (!existsSync(join(here, "node_modules", "esbuild"))) {
  console.error("ui: node_modules is missing; run scripts/install-deps (npm ci in ui/)");
  process.exit(1);
}
mkdirSync(out, { recursive: true });
// Chunk names carry their content's digest: those of an earlier build would be packaged too.
rmSync(join(out, "chunks"), { recursive: true, force: true });
const common = {
  absWorkingDir: here,
  bundle: true,
  format: "esm",
  target: ["es2020", "safari15"],
  minify: true,
  sourcemap: false,
  legalComments: "none",
  jsx: "automatic",
  jsxImportSource: "preact",
  loader: { ".woff2": "dataurl", ".svg": "dataurl", ".png": "dataurl" },
  outdir: out,
  logLevel: "warning",
};
await build({ ...common, entryPoints: { main: "src/main.tsx" }, splitting: true, chunkNames: "chunks/[name]-[hash]" });
await build({ ...common, entryPoints: { overlay: "src/overlay.tsx" } });
copyFileSync(join(here, "index.html"), join(out, "index.html"));
copyFileSync(join(here, "overlay.html"), join(out, "overlay.html"));
if (preview) {
  await build({
    absWorkingDir: here, entryPoints: { "preview-shell": "preview/shell.ts" }, bundle: true, format: "iife",
    target: ["es2020", "safari15"], outdir: out, logLevel: "warning",
  });
  const html = readFileSync(join(here, "index.html"), "utf8").replace(
    '<script type="module" src="./main.js"></script>',
    '<script src="./preview-shell.js"></script>\n    <script type="module" src="./main.js"></script>');
  writeFileSync(join(out, "preview.html"), html);
}
console.log(`ui bundle written to ${out}`);
