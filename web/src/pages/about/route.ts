import type { RouteDef } from '../../router';

export default [
  {
    kind: 'page',
    name: 'about',
    path: '/about',
    load: () => import('./AboutPage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
    nav: { label: 'nav.about', icon: 'info', order: 95, group: 'system' },
  },
] satisfies RouteDef[];
