import type { RouteDef } from '../../router';

// `view=updates` in a launch address opens this page by its name.
export default [
  {
    kind: 'page',
    name: 'updates',
    path: '/updates',
    load: () => import('./UpdatesPage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
    nav: { label: 'nav.updates', icon: 'update', order: 80, group: 'system' },
  },
] satisfies RouteDef[];
