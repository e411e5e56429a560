import type { RouteDef } from '../../router';
import { withFolderTexts } from './folder/catalog';

export default [
  {
    kind: 'dialog',
    name: 'add',
    load: () => import('./AddDialog.svelte'),
    catalog: withFolderTexts({
      en: () => import('./i18n/en.json'),
      fr: () => import('./i18n/fr.json'),
    }),
  },
] satisfies RouteDef[];
