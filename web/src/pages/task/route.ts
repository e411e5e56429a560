import type { RouteDef } from '../../router';
import { joinCatalogs } from '../../lib/i18n.svelte';
import { withFolderTexts } from '../add/folder/catalog';
import { failureTexts } from '../failures/catalog';

export default [
  {
    kind: 'page',
    name: 'task',
    path: '/task/:id',
    within: 'downloads',
    load: () => import('./TaskPage.svelte'),
    // The confirmation form uses the add dialog's folder field.
    catalog: joinCatalogs(
      failureTexts,
      withFolderTexts({
        en: () => import('./i18n/en.json'),
        fr: () => import('./i18n/fr.json'),
      }),
    ),
  },
] satisfies RouteDef[];
