// Byte counts and speeds written as the command line writes them: below 1024 in bytes, else
// divided by 1024 until below it (at most to EiB), with one decimal below 100 and none from 100.
// The number takes the language's decimal mark; French writes the units with "o" (octet).
// Pure, without imports, so that a node test can run it as it is.

const kUnitNames: Record<'en' | 'fr', readonly string[]> = {
  en: ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'],
  fr: ['o', 'Kio', 'Mio', 'Gio', 'Tio', 'Pio', 'Eio'],
};

const numberFmts = new Map<string, Intl.NumberFormat>();
/** value with digits decimals, rounded as printf rounds its exact value (ties to even). */
function fixed(lang: string, value: number, digits: number): string {
  // value is a byte count divided by powers of two, so scaling it by 10 is exact and a tie
  // shows as an exact half.
  const scaled = value * 10 ** digits;
  let n = Math.round(scaled);
  if (scaled - Math.floor(scaled) === 0.5 && n % 2 !== 0) n -= 1;
  const key = `${lang}/${digits}`;
  let f = numberFmts.get(key);
  if (!f) {
    f = new Intl.NumberFormat(lang, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false });
    numberFmts.set(key, f);
  }
  return f.format(n / 10 ** digits);
}

/** A byte count ("30.0 MiB", "27 B"); a negative or absent count gives "—". */
export function humanBytes(n: number | undefined, lang: 'en' | 'fr'): string {
  if (n === undefined || !Number.isFinite(n) || n < 0) return '—';
  const units = kUnitNames[lang];
  if (n < 1024) return `${fixed(lang, Math.trunc(n), 0)} ${units[0]}`;
  let value = n / 1024;
  let unit = 1;
  while (value >= 1024 && unit + 1 < units.length) {
    value /= 1024;
    unit++;
  }
  return `${fixed(lang, value, value >= 100 ? 0 : 1)} ${units[unit]}`;
}

/** Bytes per second ("1.5 MiB/s"); zero, negative or absent gives "—". */
export function humanSpeed(bps: number | undefined, lang: 'en' | 'fr'): string {
  if (bps === undefined || !Number.isFinite(bps) || bps <= 0) return '—';
  return `${humanBytes(bps, lang)}/s`;
}

/** The name of a speed unit: 0 B/s, 1 KiB/s, 2 MiB/s … (in French "Mio/s"). */
export function speedUnitName(step: number, lang: 'en' | 'fr'): string {
  return `${kUnitNames[lang][step] ?? kUnitNames[lang][0]}/s`;
}
