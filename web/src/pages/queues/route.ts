import type { RouteDef } from '../../router';

export default [
  {
    kind: 'page',
    name: 'queues',
    path: '/queues',
    load: () => import('./QueuesPage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
    nav: { label: 'nav.queues', icon: 'queue', order: 30 },
  },
] satisfies RouteDef[];
