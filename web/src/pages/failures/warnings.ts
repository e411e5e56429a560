// A task's or a probe's warning code as a sentence; its texts come with the failures' catalog.
import { hasText, t } from '../../lib/i18n.svelte';

export function warningText(code: string): string {
  return hasText('warning.' + code) ? t('warning.' + code) : t('warning.other');
}
