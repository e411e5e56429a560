import type { RouteDef } from '../../router';

export default [
  {
    kind: 'page',
    name: 'knownhosts',
    path: '/known-hosts',
    load: () => import('./KnownHostsPage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
    nav: { label: 'nav.knownhosts', icon: 'key', order: 84, group: 'system' },
  },
] satisfies RouteDef[];
