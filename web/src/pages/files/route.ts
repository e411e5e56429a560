import type { RouteDef } from '../../router';

export default [
  {
    kind: 'page',
    name: 'files',
    path: '/files',
    load: () => import('./FilesPage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
    nav: { label: 'nav.files', icon: 'folder', order: 55, group: 'tools' },
  },
] satisfies RouteDef[];
