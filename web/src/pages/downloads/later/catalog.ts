import { loadCatalog, type CatalogLoaders } from '../../../lib/i18n.svelte';

// What the bulk bar, the row menu and the dialogs say travels with their code, not with the list.
const texts: CatalogLoaders = { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') };

/** The module once its texts are in too. */
export function withTexts<T>(code: Promise<T>): Promise<T> {
  return Promise.all([code, loadCatalog(texts)]).then(([m]) => m);
}
