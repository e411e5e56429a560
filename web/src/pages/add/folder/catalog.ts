// The folder field's texts live apart from the add dialog's because the task page's
// confirmation form uses the field too; each chunk that shows it loads them with its own.
import type { Catalog, CatalogLoaders } from '../../../lib/i18n.svelte';

type Loader = () => Promise<{ default: Catalog }>;

const folder: CatalogLoaders = {
  en: () => import('./i18n/en.json'),
  fr: () => import('./i18n/fr.json'),
};

export function withFolderTexts(own: CatalogLoaders): CatalogLoaders {
  const both =
    (a: Loader, b: Loader): Loader =>
    async () => {
      const [x, y] = await Promise.all([a(), b()]);
      return { default: { ...y.default, ...x.default } };
    };
  return { en: both(own.en, folder.en), fr: both(own.fr, folder.fr) };
}
