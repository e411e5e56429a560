import type { RouteDef } from '../../router';

export default [
  {
    kind: 'page',
    name: 'privacy',
    path: '/privacy',
    within: 'settings',
    load: () => import('./PrivacyPage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
  },
] satisfies RouteDef[];
