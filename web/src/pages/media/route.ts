import type { RouteDef } from '../../router';

export default [
  {
    kind: 'page',
    name: 'media',
    path: '/media',
    load: () => import('./MediaPage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
    nav: { label: 'nav.media', icon: 'media', order: 65, group: 'tools' },
  },
] satisfies RouteDef[];
