// A refused setting in the user's language: the setting named by its label, the validator's usual
// phrases said in the user's words, and another setting the message names by its label too.
import { ApiError } from '../../lib/api';
import { errorText } from '../../lib/errors';
import { t } from '../../lib/i18n.svelte';
import { labelOf } from './labels';

// The validator's usual phrases.
const kPhrases: [RegExp, string][] = [
  [/^must be between (-?\d+) and (-?\d+)$/, 'settings.must.between'],
  [/^must not be empty$/, 'settings.must.notEmpty'],
  [/^must not be negative$/, 'settings.must.notNegative'],
  [/^must be an absolute path$/, 'settings.must.absolutePath'],
  [/^must be an absolute URL$/, 'settings.must.absoluteUrl'],
  [/^must be at least (-?\d+)$/, 'settings.must.atLeast'],
  [/^must be at most (-?\d+)$/, 'settings.must.atMost'],
];

/** The label of the setting a field names, or of the nearest setting above it; empty for none. */
function settingOf(field: string): string {
  // "bandwidth.schedule[0].start" belongs to the list, "bandwidth.perHost["a:1"]" to the map.
  const parts = field.replace(/\[(?:\d+|"[^"]*")\]/g, '').split('.');
  for (let n = parts.length; n > 0; n--) {
    const key = parts.slice(0, n).join('.');
    const label = labelOf(key);
    if (label !== key) return label;
  }
  return '';
}

/** One line for a refused change of the settings. */
export function refusalLine(e: unknown): string {
  let { sentence, detail } = errorText(e);
  if (e instanceof ApiError && e.code === 'invalid_input' && e.field) {
    const label = settingOf(e.field);
    if (label) sentence = t('settings.refused', { field: label });
    const phrase = kPhrases.map(([re, key]) => [re.exec(detail), key] as const).find(([m]) => m);
    detail = phrase
      ? t(phrase[1], { a: phrase[0]![1] ?? '', b: phrase[0]![2] ?? '' })
      : detail.replace(/\b[a-z]+(?:\.[a-z][A-Za-z0-9]*)+\b/g, (k) => {
          const other = labelOf(k);
          return other !== k ? t('settings.quoted', { text: other }) : k;
        });
  }
  return detail ? `${sentence} — ${detail}` : sentence;
}
