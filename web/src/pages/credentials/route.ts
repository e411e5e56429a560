import type { RouteDef } from '../../router';

export default [
  {
    kind: 'page',
    name: 'credentials',
    path: '/credentials',
    within: 'settings',
    load: () => import('./CredentialsPage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
  },
] satisfies RouteDef[];
