// Speed limits as people type them and as fields show them, in bytes per second. Pure, without
// imports, so that a node test can run it as it is; kept out of the first load with the field
// that uses it (SpeedInput.svelte).

/** The units a speed limit is typed in, as powers of 1024 of bytes per second (B/s … GiB/s). */
export const kSpeedSteps = [0, 1, 2, 3] as const;

/**
 * A typed speed in bytes per second: the number (with either decimal mark) in the unit of `step`,
 * or in a unit written after it as the command line takes them ("2M", "1.5 MiB/s", "500 Kio",
 * "100 B"). Empty text is 0, no limit; unreadable text, a negative number or one past 2^53 gives
 * null.
 */
export function parseSpeed(text: string, step: number): number | null {
  const s = text.trim().replace(',', '.');
  if (s === '') return 0;
  if (s.length > 40) return null;
  const m = /^(\d+(?:\.\d*)?|\.\d+)\s*(?:([kmgKMG])?(?:[iI]?[bBoO])?(?:\/[sS])?)$/.exec(s);
  if (!m) return null;
  const unit = s.slice(m[1]!.length).trim();
  const power = m[2] ? 'kmg'.indexOf(m[2].toLowerCase()) + 1 : unit ? 0 : step;
  const bytes = Math.round(Number(m[1]) * 1024 ** power);
  return Number.isSafeInteger(bytes) ? bytes : null;
}

/**
 * How a stored speed is shown in a field: in the largest unit that gives it exactly, with at most
 * three decimals ("2" MiB/s for 2097152, "1.5" KiB/s for 1536, "3000000" B/s), so that saving the
 * field unchanged keeps the value. 0 (no limit) is empty text in `fallbackStep`.
 */
export function speedParts(bps: number, lang: 'en' | 'fr', fallbackStep = 2): { text: string; step: number } {
  if (!Number.isFinite(bps) || bps <= 0) return { text: '', step: fallbackStep };
  for (let step = kSpeedSteps.length - 1; step > 0; step--) {
    const v = bps / 1024 ** step;
    // A power-of-two fraction with at most three decimals prints exactly.
    if (v >= 1 && Number.isInteger(v * 1000)) return { text: lang === 'fr' ? String(v).replace('.', ',') : String(v), step };
  }
  return { text: String(Math.round(bps)), step: 0 };
}
