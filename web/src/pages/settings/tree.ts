// The settings tree as the page edits it: its leaves (the members a person sets one by one),
// the merge patch that turns one value into another, and which leaf an error's field names. The
// daemon's own facts about the tree (defaults, menus, what a remote session cannot change) come
// from it (GET /settings/schema), so they are the ones it validates with.
import { api } from '../../lib/api';

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
export type Tree = { [k: string]: Json };

export { sections } from '../../lib/sections';

/** The daemon's facts, filled by loadSchema before a page draws a setting. */
export const schema = {
  defaults: {} as Tree,
  /** Text members that take one of a few values (the values sent, in the order shown). */
  choices: {} as Record<string, readonly string[]>,
  remoteProtected: [] as readonly string[],
};

let asked: Promise<void> | null = null;

/** Asks the daemon for its facts once a run of the page; a failure lets the next call ask again. */
export function loadSchema(): Promise<void> {
  asked ??= api.get('/settings/schema').then(
    (s) => {
      schema.defaults = s.defaults as Tree;
      schema.choices = s.choices;
      schema.remoteProtected = s.remoteProtected;
    },
    (e: unknown) => {
      asked = null;
      throw e;
    },
  );
  return asked;
}

/** Members the server keeps for itself and never takes back from a client. */
const kReadOnly = new Set(['api.remote.passwordSet', 'version', 'warnings', 'ui']);

/** Members the daemon records itself: shown as they are, never offered for editing. */
const kRecorded = new Set(['api.remote.certFingerprint', 'updates.lastCheck']);

export type LeafKind = 'bool' | 'number' | 'choice' | 'text' | 'lines' | 'numbers' | 'json' | 'recorded';

export interface Leaf {
  key: string;
  kind: LeafKind;
}

export interface Group {
  key: string;
  leaves: Leaf[];
}

function isRecord(v: Json | undefined): v is { [k: string]: Json } {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function at(tree: Json | undefined, key: string): Json | undefined {
  let v: Json | undefined = tree;
  for (const part of key.split('.')) {
    if (!isRecord(v)) return undefined;
    v = v[part];
  }
  return v;
}

// Lists that are empty by default, so their entries' type is not seen in the defaults.
const kRecordLists = new Set(['bandwidth.schedule', 'organize.rules', 'automation.schedules', 'automation.folderWatch', 'automation.allowedCommands']);
const kNumberLists = new Set(['automation.offPeak.days']);

function kindOf(key: string, sample: Json | undefined): LeafKind {
  if (kRecorded.has(key)) return 'recorded';
  if (schema.choices[key]) return 'choice';
  if (kRecordLists.has(key)) return 'json';
  if (kNumberLists.has(key)) return 'numbers';
  if (typeof sample === 'boolean') return 'bool';
  if (typeof sample === 'number') return 'number';
  if (typeof sample === 'string') return 'text';
  if (Array.isArray(sample)) {
    if (sample.length > 0 && sample.every((x) => typeof x === 'number')) return 'numbers';
    if (sample.every((x) => typeof x === 'string')) return 'lines';
  }
  return 'json';
}

// Settings of a desktop application's window and the interface's own record of its welcome: no
// program on this system reads them, so the page does not offer them.
const kHidden = new Set([
  'general.clipboardMonitor',
  'general.closeToTray',
  'general.startMinimized',
  'general.keepEngineRunning',
  'general.firstRunDone',
]);

// The members a group shows first, in this order; the others follow by name.
const kFirst = ['general.language', 'general.theme', 'general.showAddDialog', 'general.confirmDelete', 'general.startOnLogin'];
const rank = (key: string): number => {
  const i = kFirst.indexOf(key);
  return i < 0 ? kFirst.length : i;
};

// A record whose members are all named by the user (maps such as bandwidth.perHost) is one
// value, not a group of settings.
const kMaps = new Set([
  'bandwidth.perHost',
  'bandwidth.perSource',
  'plugins.enabled',
  'plugins.granted',
]);

/**
 * The groups of one section: its own scalar members, then each nested record (depth first),
 * from the defaults and the current tree together (members the defaults leave out still show).
 */
export function groupsOf(section: string, current: Tree): Group[] {
  const out: Group[] = [];
  const visit = (key: string): void => {
    const d = at(schema.defaults, key);
    const c = at(current, key);
    const names = new Set<string>([
      ...(isRecord(d) ? Object.keys(d) : []),
      ...(isRecord(c) ? Object.keys(c) : []),
    ]);
    const group: Group = { key, leaves: [] };
    const nested: string[] = [];
    const ordered = [...names].sort().sort((x, y) => rank(key + '.' + x) - rank(key + '.' + y));
    for (const name of ordered) {
      const sub = key + '.' + name;
      if (kReadOnly.has(sub) || kHidden.has(sub)) continue;
      const sample = at(schema.defaults, sub) ?? at(current, sub);
      if (isRecord(sample) && !kMaps.has(sub)) nested.push(sub);
      else group.leaves.push({ key: sub, kind: kindOf(sub, sample) });
    }
    if (group.leaves.length) out.push(group);
    for (const n of nested) visit(n);
  };
  visit(section);
  return out;
}

/** The RFC 7396 patch that turns `from` into `to` (lists are replaced whole). */
export function mergePatch(from: Json | undefined, to: Json): Json | undefined {
  if (!isRecord(to) || !isRecord(from)) {
    return JSON.stringify(from) === JSON.stringify(to) ? undefined : to;
  }
  const patch: { [k: string]: Json } = {};
  for (const k of Object.keys(from)) if (!(k in to)) patch[k] = null;
  for (const [k, v] of Object.entries(to)) {
    const p = mergePatch(from[k], v);
    if (p !== undefined) patch[k] = isRecord(v) && !isRecord(from[k]) ? v : p;
  }
  return Object.keys(patch).length ? patch : undefined;
}

/** A patch that sets one dotted key. */
export function patchAt(key: string, value: Json): Tree {
  const parts = key.split('.');
  let patch: Json = value;
  for (let i = parts.length - 1; i >= 0; i--) patch = { [parts[i]!]: patch };
  return patch as Tree;
}

/**
 * The leaf an error's field names: "downloads.retry.retryOnHttp[1]" and
 * "bandwidth.schedule[0].start" belong to the list they index, a map's member to its map.
 */
export function leafOfField(field: string, leaves: readonly string[]): string | null {
  const bare = field.split('[')[0]!;
  let best: string | null = null;
  for (const k of leaves) {
    if ((bare === k || bare.startsWith(k + '.')) && (!best || k.length > best.length)) best = k;
  }
  return best;
}

/** Whether the remote listener refuses changes of this key (itself or a record above it). */
export function remoteProtected(key: string): boolean {
  return schema.remoteProtected.some((p) => key === p || key.startsWith(p + '.'));
}
