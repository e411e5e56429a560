// What a task error's kind and a task's warnings say (lib/errors.ts), loaded with the pages that
// show them (the add dialog's check of a link, a task's page, the network page) rather than with
// the frame; elsewhere such an error gets the frame's general sentence.
import type { CatalogLoaders } from '../../lib/i18n.svelte';

export const failureTexts: CatalogLoaders = {
  en: () => import('./i18n/en.json'),
  fr: () => import('./i18n/fr.json'),
};
