// Bundles the page into one directory: index.html, main.js, main.css (with fonts/images inlined).
// Usage: node build.mjs [outdir]   (default: dist)
import { build } from "esbuild";
import { copyFileSync, existsSync, mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, "dist"));
if (!existsSync(join(here, "node_modules", "esbuild"))) {
  console.error("ui: node_modules is missing; run scripts/install-deps (npm ci in ui/)");
  process.exit(1);
}
mkdirSync(out, { recursive: true });
await build({
  absWorkingDir: here,
  entryPoints: { main: "src/main.tsx" },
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
});
copyFileSync(join(here, "index.html"), join(out, "index.html"));
console.log(`ui bundle written to ${out}`);
