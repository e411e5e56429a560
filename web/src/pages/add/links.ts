// What the add dialog makes of typed, pasted and dropped input: links, URL patterns and files.

/** A file the dialog sends to the daemon as it is (a torrent or a metalink document). */
export interface DocFile {
  name: string;
  kind: 'torrent' | 'metalink';
  /** The file's bytes in base64, as the add and probe routes take them. */
  data: string;
  size: number;
}

// A range with a "-" between brackets or a list with a "," between braces; an escaped bracket or
// brace does not open a group. The daemon has the last word (POST /tasks/expand).
const groupRe = /(^|[^\\])(\[[^\]]*-[^\]]*\]|\{[^}]*,[^}]*\})/;

/**
 * Whether a line is a URL pattern to be expanded rather than one link. A group in the host
 * counts too, so that the daemon explains why it cannot stand there; a bracketed IPv6 address
 * at the start of the host does not.
 */
export function isPattern(line: string): boolean {
  const scheme = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//.exec(line);
  let rest = scheme ? line.slice(scheme[0].length) : line;
  const v6 = /^(?:[^@/?#]*@)?\[[^\]]*:[^\]]*\]/.exec(rest);
  if (v6) rest = rest.slice(v6[0].length);
  const hash = rest.indexOf('#');
  return groupRe.test(hash >= 0 ? rest.slice(0, hash) : rest);
}

export interface ParsedLinks {
  links: string[];
  patterns: string[];
}

/**
 * Splits text into links and patterns: one per line, blank lines and lines starting with "#"
 * left out, a link given twice kept once. A line is not checked further here: the daemon refuses
 * a bad link with its field, which the dialog shows.
 */
export function parseLinks(text: string): ParsedLinks {
  const links: string[] = [];
  const patterns: string[] = [];
  const seen = new Set<string>();
  for (const raw of text.split(/\r\n|\n|\r/)) {
    const line = raw.trim();
    if (!line || line.startsWith('#') || seen.has(line)) continue;
    seen.add(line);
    (isPattern(line) ? patterns : links).push(line);
  }
  return { links, patterns };
}

/** Links found in pasted or dropped text: a URL list as a browser drags it, or plain lines. */
export function linksFromTransfer(uriList: string, text: string): string {
  if (uriList) {
    return uriList
      .split(/\r\n|\n/)
      .filter((l) => l && !l.startsWith('#'))
      .join('\n');
  }
  return text;
}

/** How the dialog reads a chosen or dropped file, from its name and type. */
export function fileRole(name: string, type = ''): 'torrent' | 'metalink' | 'list' | null {
  const lower = name.toLowerCase();
  if (lower.endsWith('.torrent') || type === 'application/x-bittorrent') return 'torrent';
  if (lower.endsWith('.metalink') || lower.endsWith('.meta4') || type.includes('metalink')) {
    return 'metalink';
  }
  if (/\.(txt|list|lst|urls)$/.test(lower) || type === 'text/plain' || type === 'text/uri-list') {
    return 'list';
  }
  return null;
}

/** The base64 form of bytes, without building one string per byte. */
export function toBase64(bytes: Uint8Array): string {
  let out = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    out += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(out);
}

/** The largest document the dialog sends: the add route takes 8 MiB of JSON in all. */
export const maxDocBytes = 6 * 1024 * 1024;

export interface ReadFiles {
  docs: DocFile[];
  /** Text of link lists, to be added to the links field. */
  text: string;
  /** Files the dialog cannot use, by name, with why. */
  refused: { name: string; why: 'type' | 'size' | 'read' }[];
}

/** Reads dropped or chosen files into documents and link text. */
export async function readFiles(files: Iterable<File>): Promise<ReadFiles> {
  const out: ReadFiles = { docs: [], text: '', refused: [] };
  for (const f of files) {
    const role = fileRole(f.name, f.type);
    if (!role) {
      out.refused.push({ name: f.name, why: 'type' });
      continue;
    }
    if (f.size > maxDocBytes) {
      out.refused.push({ name: f.name, why: 'size' });
      continue;
    }
    try {
      if (role === 'list') {
        const t = await f.text();
        out.text += (out.text && !out.text.endsWith('\n') ? '\n' : '') + t;
      } else {
        const bytes = new Uint8Array(await f.arrayBuffer());
        out.docs.push({ name: f.name, kind: role, data: toBase64(bytes), size: f.size });
      }
    } catch {
      out.refused.push({ name: f.name, why: 'read' });
    }
  }
  return out;
}
