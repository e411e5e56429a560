import type { RouteDef } from '../../router';

export default [
  {
    kind: 'page',
    name: 'network',
    path: '/network',
    load: () => import('./NetworkPage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
    nav: { label: 'nav.network', icon: 'network', order: 50, group: 'tools' },
  },
] satisfies RouteDef[];
