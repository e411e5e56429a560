import type { RouteDef } from '../../router';

export default [
  {
    kind: 'page',
    name: 'integration',
    path: '/integration',
    load: () => import('./IntegrationPage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
    nav: { label: 'nav.integration', icon: 'integration', order: 82, group: 'system' },
  },
] satisfies RouteDef[];
