import type { RouteDef } from '../../router';

export default [
  {
    kind: 'page',
    name: 'remote',
    path: '/remote',
    within: 'settings',
    load: () => import('./RemotePage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
  },
] satisfies RouteDef[];
