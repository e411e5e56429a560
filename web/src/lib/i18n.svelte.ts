// Texts in English and French. Catalogs are JSON files, one pair per chunk
// (src/i18n/{en,fr}.json for the frame, src/pages/<page>/i18n/{en,fr}.json for a page),
// loaded with the chunk that uses them. A message is a text with {name} placeholders, or an
// object of plural forms ({"one": "...", "other": "..."}) chosen by Intl.PluralRules on the
// `count` parameter. `npm run check` holds both languages to the same keys and placeholders.
import { Changes } from './changes';
import { humanBytes, humanSpeed } from './units';

export type Lang = 'en' | 'fr';
export type Message = string | Partial<Record<Intl.LDMLPluralRule, string>>;
export type Catalog = Record<string, Message>;
export type CatalogLoaders = Record<Lang, () => Promise<{ default: Catalog }>>;
export type Params = Record<string, string | number>;

const texts = new Map<string, Message>();
const loaded = new Map<CatalogLoaders, Lang>();

class Locale {
  /** The language shown; `lang` of <html> follows it. */
  lang = $state<Lang>(document.documentElement.lang === 'fr' ? 'fr' : 'en');
}
export const locale = new Locale();

// The texts arrive with their chunks, outside the reactive graph: a reader of t() subscribes,
// and each catalog that arrives updates the readers.
const textsArrived = new Changes();

let plural = new Intl.PluralRules(locale.lang);
let numberFmt = new Intl.NumberFormat(locale.lang);

/** `general.language`: auto follows the browser. */
export function resolveLang(setting: string | undefined): Lang {
  if (setting === 'en' || setting === 'fr') return setting;
  for (const l of navigator.languages ?? [navigator.language]) {
    const p = l.toLowerCase().slice(0, 2);
    if (p === 'fr' || p === 'en') return p;
  }
  return 'en';
}

/** One catalog made of several: the texts of a later one stand over an earlier one's. */
export function joinCatalogs(...parts: CatalogLoaders[]): CatalogLoaders {
  const join = (lang: Lang) => async () => {
    const got = await Promise.all(parts.map((p) => p[lang]()));
    return { default: Object.assign({}, ...got.map((m) => m.default)) as Catalog };
  };
  return { en: join('en'), fr: join('fr') };
}

/** Loads a chunk's catalog for the current language (and again whenever it changes). */
export async function loadCatalog(loaders: CatalogLoaders): Promise<void> {
  const lang = locale.lang;
  if (loaded.get(loaders) === lang) return;
  const cat = (await loaders[lang]()).default;
  for (const [k, v] of Object.entries(cat)) texts.set(k, v);
  loaded.set(loaders, lang);
  textsArrived.changed();
}

/** Switches the language and reloads every catalog loaded so far in it. */
export async function setLang(lang: Lang): Promise<void> {
  if (lang === locale.lang && loaded.size) return;
  locale.lang = lang;
  document.documentElement.lang = lang;
  plural = new Intl.PluralRules(lang);
  numberFmt = new Intl.NumberFormat(lang);
  try {
    localStorage.setItem('dovrik.lang', lang);
  } catch {
    // Only the next first paint is affected.
  }
  await Promise.all([...loaded.keys()].map(loadCatalog));
}

function fill(text: string, params: Params | undefined): string {
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (m, name: string) => {
    const v = params[name];
    if (v === undefined) return m;
    return typeof v === 'number' ? numberFmt.format(v) : v;
  });
}

/** Whether a loaded catalog has the key (a page's catalog comes with its page). */
export function hasText(key: string): boolean {
  textsArrived.read();
  return texts.has(key);
}

/** The text of a key in the current language, its placeholders filled. */
export function t(key: string, params?: Params): string {
  textsArrived.read();
  const m = texts.get(key);
  if (m === undefined) return key;
  if (typeof m === 'string') return fill(m, params);
  const n = Number(params?.count ?? 0);
  const form = m[plural.select(n)] ?? m.other ?? '';
  return fill(form, params);
}

const unitFmts = new Map<string, Intl.NumberFormat>();
function unitFmt(unit: string, digits: number): Intl.NumberFormat {
  const key = `${locale.lang}/${unit}/${digits}`;
  let f = unitFmts.get(key);
  if (!f) {
    f = new Intl.NumberFormat(locale.lang, {
      style: 'unit',
      unit,
      unitDisplay: 'short',
      maximumFractionDigits: digits,
    });
    unitFmts.set(key, f);
  }
  return f;
}

/** A byte count as the command line writes it (units.ts); unknown (negative) gives "—". */
export function formatSize(bytes: number | undefined): string {
  return humanBytes(bytes, locale.lang);
}

/** Bytes per second, as the command line writes them. */
export function formatSpeed(bps: number | undefined): string {
  return humanSpeed(bps, locale.lang);
}

export function formatNumber(n: number): string {
  textsArrived.read();
  return numberFmt.format(n);
}

export function formatPercent(fraction: number): string {
  return new Intl.NumberFormat(locale.lang, { style: 'percent', maximumFractionDigits: 0 }).format(
    fraction,
  );
}

const dateFmts = new Map<string, Intl.DateTimeFormat>();
/** A date and time in the user's language; an absent date gives "—". */
export function formatDate(iso: string | undefined): string {
  if (!iso) return '—';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime()) || d.getFullYear() < 1971) return '—';
  let f = dateFmts.get(locale.lang);
  if (!f) {
    f = new Intl.DateTimeFormat(locale.lang, { dateStyle: 'medium', timeStyle: 'short' });
    dateFmts.set(locale.lang, f);
  }
  return f.format(d);
}

/** A duration in seconds, as "1 h 5 min" in the user's language; unknown gives "—". */
export function formatDuration(seconds: number | undefined): string {
  if (seconds === undefined || seconds < 0) return '—';
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const parts: string[] = [];
  if (h) parts.push(unitFmt('hour', 0).format(h));
  if (m || h) parts.push(unitFmt('minute', 0).format(m));
  if (!h) parts.push(unitFmt('second', 0).format(s % 60));
  return parts.join(' ');
}
