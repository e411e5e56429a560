import type { RouteDef } from '../../router';

export default [
  {
    kind: 'page',
    name: 'automation',
    path: '/automation',
    load: () => import('./AutomationPage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
    nav: { label: 'nav.automation', icon: 'automation', order: 60, group: 'tools' },
  },
] satisfies RouteDef[];
