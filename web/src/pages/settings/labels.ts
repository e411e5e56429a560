// What the page calls each setting, in the reader's language. Catalog keys follow the dotted
// keys (settings.label.downloads.maxActive); a member the catalogs do not know yet, such as one
// a newer daemon added, is shown by its dotted key rather than by a catalog key.
import { t } from '../../lib/i18n.svelte';

function known(key: string): string | undefined {
  const s = t(key);
  return s === key ? undefined : s;
}

export function labelOf(key: string): string {
  return known('settings.label.' + key) ?? key;
}

/** The one-line explanation of a setting, or empty text. */
export function hintOf(key: string): string {
  return known('settings.hint.' + key) ?? '';
}

/** The title of a group of settings: the section's own members go under the section's name. */
export function groupLabel(key: string): string {
  if (!key.includes('.')) return known('settings.section.' + key) ?? key;
  return known('settings.group.' + key) ?? key;
}

/** The text of one value of a menu; the value itself is what is sent. */
export function choiceLabel(key: string, value: string): string {
  if (value === '') return t('settings.none');
  return known(`settings.choice.${key}.${value}`) ?? value;
}
