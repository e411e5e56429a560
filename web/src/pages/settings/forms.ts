// The settings whose values are lists of records or maps, each edited as a form of entries, and
// the settings that are speeds in bytes per second. The checks here catch the slips a form can
// see (a blank name, a relative path, a bad time) before a round trip; the daemon checks again.
import { parseSpeed } from '../../lib/speed';
import type { Json } from './tree';

/** The numbers that are speeds in bytes per second (0: no limit), typed in a unit. */
export const speedKeys: ReadonlySet<string> = new Set([
  'bandwidth.globalLimit',
  'bandwidth.globalUploadLimit',
  'network.metered.speedLimit',
  'network.slowServerBps',
  'automation.quotas.limitSpeed',
  'torrent.uploadLimit',
]);

export type EntryKind = 'text' | 'path' | 'optionalPath' | 'words' | 'lines' | 'bool' | 'int' | 'speed' | 'time' | 'days';

export interface EntryField {
  /** The member of the entry. */
  name: string;
  kind: EntryKind;
  /** Blank text is refused. */
  required?: boolean;
  /** Bounds of an 'int'. */
  min?: number;
  max?: number;
  /** Left out of the entry when empty, as the daemon writes it. */
  omitEmpty?: boolean;
}

export interface EntryForm {
  /** A map: each entry is one member, its key typed in the first column. */
  map?: { key: 'host' | 'source' };
  fields: readonly EntryField[];
  /** The members of a new entry, before the user types anything. */
  fresh: () => { [k: string]: Json };
  /** The prefix of the identifiers given to entries left without one. */
  idPrefix?: string;
}

const kId: EntryField = { name: 'id', kind: 'text' };

export const entryForms: Readonly<Record<string, EntryForm>> = {
  'organize.categories': {
    fields: [
      kId,
      { name: 'name', kind: 'text', required: true },
      { name: 'extensions', kind: 'words' },
      { name: 'mimeTypes', kind: 'words', omitEmpty: true },
      { name: 'dir', kind: 'text' },
    ],
    fresh: () => ({ id: '', name: '', extensions: [], dir: '', builtin: false }),
    idPrefix: 'category',
  },
  'bandwidth.perHost': {
    map: { key: 'host' },
    fields: [{ name: 'limit', kind: 'speed' }],
    fresh: () => ({ limit: 0 }),
  },
  'bandwidth.perSource': {
    map: { key: 'source' },
    fields: [{ name: 'limit', kind: 'speed' }],
    fresh: () => ({ limit: 0 }),
  },
  'bandwidth.schedule': {
    fields: [
      kId,
      { name: 'enabled', kind: 'bool' },
      { name: 'days', kind: 'days' },
      { name: 'start', kind: 'time', required: true },
      { name: 'end', kind: 'time', required: true },
      { name: 'limit', kind: 'speed' },
      { name: 'uploadLimit', kind: 'speed' },
    ],
    fresh: () => ({ id: '', enabled: true, days: [1, 2, 3, 4, 5], start: '', end: '', limit: 0, uploadLimit: 0 }),
    idPrefix: 'slot',
  },
  'automation.folderWatch': {
    fields: [
      kId,
      { name: 'path', kind: 'path', required: true },
      { name: 'enabled', kind: 'bool' },
      { name: 'queueId', kind: 'text', omitEmpty: true },
      { name: 'dir', kind: 'optionalPath', omitEmpty: true },
      { name: 'moveToProcessed', kind: 'bool' },
    ],
    fresh: () => ({ id: '', path: '', enabled: true, moveToProcessed: false }),
    idPrefix: 'folder',
  },
  'automation.allowedCommands': {
    fields: [
      kId,
      { name: 'name', kind: 'text' },
      { name: 'path', kind: 'path', required: true },
      { name: 'args', kind: 'lines', omitEmpty: true },
      { name: 'timeoutSec', kind: 'int', min: 0, max: 86400 },
    ],
    fresh: () => ({ id: '', name: '', path: '', timeoutSec: 600 }),
    idPrefix: 'command',
  },
};

/** What a field's control holds while it is edited. */
export type Draft = string | boolean | number[] | { text: string; step: number };

/** The control's value for a member of an entry. */
export function draftOf(field: EntryField, v: Json | undefined, speed: (bps: number) => { text: string; step: number }): Draft {
  switch (field.kind) {
    case 'bool':
      return v === true;
    case 'days':
      return Array.isArray(v) ? v.filter((d): d is number => typeof d === 'number') : [];
    case 'words':
      return Array.isArray(v) ? v.join(', ') : '';
    case 'lines':
      return Array.isArray(v) ? v.join('\n') : '';
    case 'speed':
      return speed(typeof v === 'number' ? v : 0);
    default:
      return v === undefined || v === null ? '' : String(v);
  }
}

/** Why a draft cannot be sent: a catalog key with its values, or null with the member's value. */
export type Read = { ok: true; value: Json | undefined } | { ok: false; key: string; values?: Record<string, string | number> };

const kTime = /^([01]\d|2[0-3]):[0-5]\d$/;
const kAbsolute = /^(\/|[A-Za-z]:[\\/]|\\\\)/;

/** The member a draft stands for (undefined: left out), or why it cannot be sent. */
export function readDraft(field: EntryField, d: Draft): Read {
  if (typeof d === 'boolean') return { ok: true, value: d };
  if (Array.isArray(d)) return { ok: true, value: [...d].sort((a, b) => a - b) };
  if (typeof d === 'object') {
    const bps = parseSpeed(d.text, d.step);
    return bps === null ? { ok: false, key: 'speed.bad' } : { ok: true, value: bps };
  }
  const s = d.trim();
  if (field.required && s === '') return { ok: false, key: 'settings.entries.required' };
  switch (field.kind) {
    case 'words': {
      const list = s.split(/[\s,;]+/).filter(Boolean);
      return { ok: true, value: list.length || !field.omitEmpty ? list : undefined };
    }
    case 'lines': {
      const list = d.split('\n').map((l) => l.trim()).filter(Boolean);
      return { ok: true, value: list.length || !field.omitEmpty ? list : undefined };
    }
    case 'int': {
      const n = Number(s);
      if (s === '' || !Number.isInteger(n) || n < (field.min ?? -Infinity) || n > (field.max ?? Infinity)) {
        return { ok: false, key: 'settings.entries.between', values: { min: field.min ?? 0, max: field.max ?? 0 } };
      }
      return { ok: true, value: n };
    }
    case 'time':
      return kTime.test(s) ? { ok: true, value: s } : { ok: false, key: 'settings.entries.time' };
    case 'path':
    case 'optionalPath':
      if (s !== '' && !kAbsolute.test(s)) return { ok: false, key: 'settings.entries.absolute' };
      return { ok: true, value: s === '' && field.omitEmpty ? undefined : s };
    default:
      return { ok: true, value: s === '' && field.omitEmpty ? undefined : s };
  }
}

/** A fresh identifier for an entry left without one: from its name, or numbered. */
export function freshId(prefix: string, name: string, taken: ReadonlySet<string>): string {
  const base =
    name
      .toLowerCase()
      .normalize('NFKD')
      .replace(/[^a-z0-9]+/g, '-')
      .replace(/^-+|-+$/g, '')
      .slice(0, 60) || prefix;
  if (!taken.has(base) && base !== prefix) return base;
  for (let n = 1; ; n++) if (!taken.has(`${base}-${n}`)) return `${base}-${n}`;
}

/**
 * The entry and member an error's field names, from the setting's key: "bandwidth.schedule[0].start"
 * gives entry 0, member start; 'bandwidth.perHost["a:1"]' gives the entry of key a:1, its key
 * (a message about the key) or its limit.
 */
export function entryOfField(key: string, field: string, keys: readonly string[]): { row: number; member: string } | null {
  if (!field.startsWith(key + '[')) return null;
  const rest = field.slice(key.length);
  const index = /^\[(\d+)\](?:\.(\w+))?/.exec(rest);
  if (index) return { row: Number(index[1]), member: index[2] ?? '' };
  const quoted = /^\[("(?:[^"\\]|\\.)*")\]/.exec(rest);
  if (!quoted) return null;
  let name: string;
  try {
    name = JSON.parse(quoted[1]!) as string;
  } catch {
    return null;
  }
  const row = keys.indexOf(name);
  return row < 0 ? null : { row, member: '' };
}
