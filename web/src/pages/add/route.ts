import type { RouteDef } from '../../router';
import { joinCatalogs } from '../../lib/i18n.svelte';
import { failureTexts } from '../failures/catalog';
import { withFolderTexts } from './folder/catalog';

export default [
  {
    kind: 'dialog',
    name: 'add',
    load: () => import('./AddDialog.svelte'),
    catalog: joinCatalogs(
      failureTexts,
      withFolderTexts({
        en: () => import('./i18n/en.json'),
        fr: () => import('./i18n/fr.json'),
      }),
    ),
  },
] satisfies RouteDef[];
