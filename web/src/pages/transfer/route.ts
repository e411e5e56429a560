import type { RouteDef } from '../../router';

export default [
  {
    kind: 'page',
    name: 'transfer',
    path: '/transfer',
    load: () => import('./TransferPage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
    nav: { label: 'nav.transfer', icon: 'transfer', order: 50, group: 'tools' },
  },
] satisfies RouteDef[];
