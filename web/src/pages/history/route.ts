import type { RouteDef } from '../../router';

export default [
  {
    kind: 'page',
    name: 'history',
    path: '/history',
    load: () => import('./HistoryPage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
    nav: { label: 'history.nav', icon: 'history', order: 20 },
  },
] satisfies RouteDef[];
