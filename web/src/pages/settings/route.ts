import type { RouteDef } from '../../router';

export default [
  {
    kind: 'page',
    name: 'settings',
    path: '/settings',
    load: () => import('./SettingsPage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
    nav: { label: 'nav.settings', icon: 'settings', order: 90, group: 'system' },
  },
] satisfies RouteDef[];
