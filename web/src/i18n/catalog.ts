import type { CatalogLoaders } from '../lib/i18n.svelte';

const catalog: CatalogLoaders = {
  en: () => import('./en.json'),
  fr: () => import('./fr.json'),
};
export default catalog;
