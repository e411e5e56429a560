import type { RouteDef } from '../../router';

export default [
  {
    kind: 'page',
    name: 'plugins',
    path: '/plugins',
    load: () => import('./PluginsPage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
    nav: { label: 'nav.plugins', icon: 'plugin', order: 60, group: 'tools' },
  },
] satisfies RouteDef[];
