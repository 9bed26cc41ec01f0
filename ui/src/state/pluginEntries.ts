// The plugin list's entries as every view reads them. The list is built from stored rows, so an
// entry can come with a member missing or of another type (a row written by an older version,
// a damaged database). Such an entry keeps its place: each member the views read is given its
// empty form, and the names of the members that could not be read are kept in `damaged`, so a
// view shows the entry as damaged instead of failing on it, and every other entry as it is.
import type { Json, PluginEntry } from "../bridge/protocol";

type Member = (v: unknown) => boolean;

const isText: Member = (v) => typeof v === "string";
const isTextOrNull: Member = (v) => v === null || typeof v === "string";
const isFlag: Member = (v) => typeof v === "boolean";
const isCount: Member = (v) => typeof v === "number" && Number.isInteger(v) && v >= 0;
const isTexts: Member = (v) => Array.isArray(v) && v.every((t) => typeof t === "string");

/** A member the views read: its check, its empty form, and whether every entry must carry it. */
interface Rule { check: Member; empty: () => Json; always: boolean }

const rule = (check: Member, empty: () => Json, always = false): Rule => ({ check, empty, always });

// Every entry of the list carries these members; an installed bundle's entry also the ones
// marked for it below. Any other member present is checked only for its type.
const members: Record<string, Rule> = {
  pluginId: rule(isText, () => "", true),
  source: rule(isText, () => "", true),
  name: rule(isTextOrNull, () => null, true),
  enabled: rule(isFlag, () => false, true),
  missingConfig: rule(isTexts, () => [], true),
  description: rule(isTextOrNull, () => null),
  version: rule(isText, () => ""),
  permissions: rule(isTexts, () => []),
  skills: rule(isCount, () => 0),
  mcp: rule(isCount, () => 0),
  connections: rule(Array.isArray, () => []),
  transportAvailable: rule(isFlag, () => false),
};

// The members an installed bundle's entry always has.
const bundleMembers = new Set(["description", "version", "permissions", "skills", "mcp"]);

const connectionMembers: Record<string, Rule> = {
  uuid: rule(isText, () => "", true),
  name: rule(isText, () => "", true),
  missingConfig: rule(isTexts, () => [], true),
};

function record(v: unknown): v is Record<string, Json> {
  return !!v && typeof v === "object" && !Array.isArray(v);
}

/** Reads `value` by `rules` into `out`; the names of members it could not read are returned. */
function readMembers(value: Record<string, Json>, rules: Record<string, Rule>, always: (name: string) => boolean, out: Record<string, Json>): string[] {
  const damaged: string[] = [];
  for (const [name, r] of Object.entries(rules)) {
    const present = name in value && value[name] !== undefined;
    if (present && r.check(value[name])) continue;
    // A member this kind of entry need not carry stays absent, so the views still tell the
    // kinds apart by what they carry.
    if (!present && !r.always && !always(name)) continue;
    damaged.push(name);
    out[name] = r.empty();
  }
  return damaged;
}

/**
 * One entry of the list, or nothing for an item that is no plugin at all (no object, or no
 * text uuid to address it by).
 */
export function readPluginEntry(item: unknown): PluginEntry | null {
  if (!record(item) || typeof item.uuid !== "string") return null;
  const out: Record<string, Json> = { ...item };
  // An entry that no longer says where it belongs is read as an installed bundle's, the
  // entries the plugins view shows.
  const local = item.source === "local" || typeof item.source !== "string";
  const damaged = readMembers(item, members, (name) => local && bundleMembers.has(name), out);
  if (Array.isArray(out.connections)) {
    const connections: Json[] = [];
    for (const c of out.connections) {
      // A connection is addressed by its uuid: one without is left out.
      if (!record(c) || typeof c.uuid !== "string") {
        damaged.push("connections");
        continue;
      }
      const connection: Record<string, Json> = { ...c };
      if (readMembers(c, connectionMembers, () => false, connection).length > 0) damaged.push("connections");
      connections.push(connection);
    }
    out.connections = connections;
  }
  if (damaged.length > 0) out.damaged = [...new Set(damaged)];
  else delete out.damaged;
  return out as PluginEntry;
}

/** The entries of a "plugin/list" reply: none for a reply without a list. */
export function readPluginList(reply: unknown): PluginEntry[] {
  const list = record(reply) ? reply.plugins : undefined;
  if (!Array.isArray(list)) return [];
  const out: PluginEntry[] = [];
  for (const item of list) {
    const entry = readPluginEntry(item);
    if (entry) out.push(entry);
  }
  return out;
}
