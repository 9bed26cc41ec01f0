// Bundles the bare chat page with the page's own packages: node bundle.cjs UI_DIR OUT.js
const path = require("path");
const [ui, out] = process.argv.slice(2);
require(path.join(ui, "node_modules", "esbuild")).buildSync({
  entryPoints: [path.join(__dirname, "page.js")],
  bundle: true,
  minify: true,
  format: "iife",
  nodePaths: [path.join(ui, "node_modules")],
  outfile: out,
  logLevel: "warning",
});
