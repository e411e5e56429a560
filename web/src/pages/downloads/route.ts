import type { RouteDef } from '../../router';

export default [
  {
    kind: 'page',
    name: 'downloads',
    path: '/',
    load: () => import('./DownloadsPage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
    nav: { label: 'nav.downloads', icon: 'list', order: 10 },
  },
] satisfies RouteDef[];
