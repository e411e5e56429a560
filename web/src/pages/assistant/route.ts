import type { RouteDef } from '../../router';

export default [
  {
    kind: 'page',
    name: 'assistant',
    path: '/assistant',
    load: () => import('./AssistantPage.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
    nav: { label: 'nav.assistant', icon: 'assistant', order: 70, group: 'tools' },
  },
] satisfies RouteDef[];
