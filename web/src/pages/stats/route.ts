import type { RouteDef } from '../../router';

export default [
  {
    kind: 'page',
    name: 'stats',
    path: '/stats',
    load: () => import('./StatsPage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
    nav: { label: 'nav.stats', icon: 'chart', order: 40 },
  },
] satisfies RouteDef[];
