// The folder field's texts live apart from the add dialog's because the task page's
// confirmation form uses the field too; each chunk that shows it loads them with its own.
import { joinCatalogs, type CatalogLoaders } from '../../../lib/i18n.svelte';

const folder: CatalogLoaders = {
  en: () => import('./i18n/en.json'),
  fr: () => import('./i18n/fr.json'),
};

export function withFolderTexts(own: CatalogLoaders): CatalogLoaders {
  return joinCatalogs(folder, own);
}
