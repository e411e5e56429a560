import type { RouteDef } from '../../router';
import { joinCatalogs } from '../../lib/i18n.svelte';

export default [
  {
    kind: 'page',
    name: 'remote',
    path: '/remote',
    within: 'settings',
    load: () => import('./RemotePage.svelte'),
    // The listener's fields are the settings page's: their labels come with its texts, which a
    // first visit to this page has not loaded.
    catalog: joinCatalogs(
      { en: () => import('../settings/i18n/en.json'), fr: () => import('../settings/i18n/fr.json') },
      { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
    ),
  },
] satisfies RouteDef[];
