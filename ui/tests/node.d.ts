// The few Node functions the tests that read the repository use; the page itself never runs
// under Node, so no Node typings are installed.
declare module "node:fs" {
  export function readFileSync(path: string, encoding: "utf8"): string;
  export function readdirSync(path: string): string[];
  export function statSync(path: string): { isDirectory(): boolean };
}
declare module "node:path" {
  export function join(...parts: string[]): string;
}
declare const __dirname: string;
declare module "node:crypto" {
  interface Hash { update(data: Uint8Array | string): Hash; digest(encoding: "hex"): string }
  export function createHash(algorithm: "sha256"): Hash;
}
