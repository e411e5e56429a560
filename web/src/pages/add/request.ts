// The add dialog's options turned into the add route's request records.
import type { Schemas } from '../../lib/api';
import { parseSpeed } from '../../lib/speed';
import type { DocFile } from './links';

export type AddRequest = Schemas['AddRequest'];
export type BatchAddRequest = Schemas['BatchAddRequest'];

export interface AddOptions {
  dir: string;
  name: string;
  /** Text of the connections field; empty leaves the setting's default. */
  connections: string;
  /** Text of the speed limit field, in the unit below; empty or 0 for no limit. */
  speedLimit: string;
  /** The unit of speedLimit, as a power of 1024 of bytes/s. */
  speedUnit: number;
  checksumAlgo: string;
  checksumValue: string;
  /** "Name: value" lines. */
  headers: string;
  cookies: string;
  referer: string;
  queueId: string;
  /** An existing group's id, or empty. */
  groupId: string;
  /** A group to make for a batch; used when groupId is empty. */
  groupName: string;
  /** "" for the default, else "0".."3". */
  priority: string;
  startPaused: boolean;
  /** The value of a datetime-local input, in the browser's time zone; empty for none. */
  scheduledAt: string;
  /** One mirror URL per line. */
  mirrors: string;
}

export function emptyOptions(): AddOptions {
  return {
    dir: '',
    name: '',
    connections: '',
    speedLimit: '',
    speedUnit: 2,
    checksumAlgo: 'sha256',
    checksumValue: '',
    headers: '',
    cookies: '',
    referer: '',
    queueId: '',
    groupId: '',
    groupName: '',
    priority: '',
    startPaused: false,
    scheduledAt: '',
    mirrors: '',
  };
}

/** The checksum algorithms the daemon verifies, with their digest sizes in bytes. */
export const checksumBytes: Record<string, number> = {
  md5: 16,
  sha1: 20,
  sha224: 28,
  sha256: 32,
  sha384: 48,
  sha512: 64,
  'blake2b-256': 32,
  'blake2b-512': 64,
  crc32: 4,
  crc32c: 4,
};

/** A refused option: the field's name in the form and the catalog key of the sentence. */
export interface FormProblem {
  field: keyof AddOptions | 'links';
  key: string;
  values?: Record<string, string | number>;
}

function lines(text: string): string[] {
  return text
    .split(/\r\n|\n|\r/)
    .map((l) => l.trim())
    .filter((l) => l !== '');
}

/** Parses "Name: value" lines; the first bad line is a problem. */
export function parseHeaders(text: string): { headers: Record<string, string> } | { problem: FormProblem } {
  const out: Record<string, string> = {};
  let n = 0;
  for (const raw of text.split(/\r\n|\n|\r/)) {
    n++;
    const line = raw.trim();
    if (!line) continue;
    const colon = line.indexOf(':');
    const name = colon > 0 ? line.slice(0, colon).trim() : '';
    if (!/^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/.test(name)) {
      return { problem: { field: 'headers', key: 'add.problem.header', values: { line: n } } };
    }
    out[name] = line.slice(colon + 1).trim();
  }
  return { headers: out };
}

function wholeNumber(text: string): number | null {
  const t = text.trim();
  if (!/^\d{1,15}$/.test(t)) return null;
  return Number(t);
}

interface Built {
  common: Partial<AddRequest>;
  /** Every refused option, so that the form shows them all at once. */
  problems: FormProblem[];
}

/** The members every item of the request shares, and the problem of each refused option. */
function commonMembers(o: AddOptions, now: Date): Built {
  const common: Partial<AddRequest> = {};
  const options: NonNullable<AddRequest['options']> = {};
  const problems: FormProblem[] = [];
  const fail = (problem: FormProblem): void => void problems.push(problem);

  if (o.dir.trim()) {
    const dir = o.dir.trim();
    // The daemon checks again; this catches the common slip before a round trip.
    if (!/^(\/|[A-Za-z]:[\\/]|\\\\)/.test(dir)) fail({ field: 'dir', key: 'add.problem.dir' });
    else common.dir = dir;
  }
  if (o.connections.trim()) {
    const c = wholeNumber(o.connections);
    if (c === null || c < 1 || c > 64) {
      fail({ field: 'connections', key: 'add.problem.connections', values: { max: 64 } });
    } else options.connections = c;
  }
  if (o.speedLimit.trim()) {
    const bytes = parseSpeed(o.speedLimit, o.speedUnit);
    if (bytes === null) fail({ field: 'speedLimit', key: 'add.problem.speed' });
    else if (bytes > 0) options.speedLimit = bytes;
  }
  if (o.checksumValue.trim()) {
    const value = o.checksumValue.trim().toLowerCase();
    const want = (checksumBytes[o.checksumAlgo] ?? 0) * 2;
    if (!/^[0-9a-f]+$/.test(value) || (want && value.length !== want)) {
      fail({ field: 'checksumValue', key: 'add.problem.checksum', values: { algo: o.checksumAlgo, digits: want } });
    } else options.checksum = { algo: o.checksumAlgo, value };
  }
  if (o.headers.trim()) {
    const h = parseHeaders(o.headers);
    if ('problem' in h) fail(h.problem);
    else common.headers = h.headers;
  }
  if (o.cookies.trim()) common.cookies = o.cookies.trim();
  if (o.referer.trim()) common.referer = o.referer.trim();
  if (o.queueId) common.queueId = o.queueId;
  if (o.groupId) common.groupId = o.groupId;
  if (o.priority !== '') common.priority = Number(o.priority);
  if (o.startPaused) common.start = false;
  if (o.scheduledAt) {
    const at = new Date(o.scheduledAt);
    if (Number.isNaN(at.getTime())) fail({ field: 'scheduledAt', key: 'add.problem.when' });
    else if (at.getTime() <= now.getTime()) fail({ field: 'scheduledAt', key: 'add.problem.past' });
    else common.scheduledAt = at.toISOString();
  }
  if (Object.keys(options).length) common.options = options;
  return { common, problems };
}

export type AddPlan =
  | { one: AddRequest }
  | { batch: BatchAddRequest }
  | { problems: FormProblem[] };

/**
 * The request that adds links (patterns already expanded) and documents with the options: one
 * add for a single item, which may carry a name and mirrors, else one batch. `dedupe` says
 * whether a link another task holds is skipped or added again.
 */
export function planAdd(
  links: string[],
  docs: DocFile[],
  o: AddOptions,
  dedupe: 'skip' | 'allow',
  now = new Date(),
): AddPlan {
  const { common, problems } = commonMembers(o, now);
  common.dedupe = dedupe;
  const items: AddRequest[] = [
    ...links.map((url) => ({ ...common, url })),
    ...docs.map((d) =>
      d.kind === 'torrent'
        ? { ...common, url: '', kind: 'torrent', torrentFile: d.data }
        : { ...common, url: '', kind: 'metalink', metalinkFile: d.data },
    ),
  ];
  if (items.length === 0) problems.unshift({ field: 'links', key: 'add.problem.nothing' });
  const mirrors = lines(o.mirrors);
  if (items.length > 1 && o.name.trim()) problems.push({ field: 'name', key: 'add.problem.nameMany' });
  if (items.length > 1 && mirrors.length) problems.push({ field: 'mirrors', key: 'add.problem.mirrorsMany' });
  if (problems.length) return { problems };
  if (items.length === 1) {
    const one = items[0]!;
    if (o.name.trim()) one.name = o.name.trim();
    if (mirrors.length) one.mirrors = mirrors;
    return { one };
  }
  // The batch carries the folder, queue, group and start itself; items keep the rest.
  const batch: BatchAddRequest = { items: items.map(stripBatchMembers), dedupe };
  if (common.dir) batch.dir = common.dir;
  if (common.queueId) batch.queueId = common.queueId;
  if (common.groupId) batch.groupId = common.groupId;
  else if (o.groupName.trim()) batch.groupName = o.groupName.trim();
  if (common.start === false) batch.start = false;
  return { batch };
}

function stripBatchMembers(item: AddRequest): AddRequest {
  const { dir: _d, queueId: _q, groupId: _g, start: _s, dedupe: _e, ...rest } = item;
  return rest as AddRequest;
}
