import type { RouteDef } from '../../router';
import { withFolderTexts } from '../add/folder/catalog';

export default [
  {
    kind: 'page',
    name: 'task',
    path: '/task/:id',
    within: 'downloads',
    load: () => import('./TaskPage.svelte'),
    // The confirmation form uses the add dialog's folder field.
    catalog: withFolderTexts({
      en: () => import('./i18n/en.json'),
      fr: () => import('./i18n/fr.json'),
    }),
  },
] satisfies RouteDef[];
