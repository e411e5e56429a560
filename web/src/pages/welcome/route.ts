import type { RouteDef } from '../../router';

export default [
  {
    kind: 'dialog',
    name: 'welcome',
    load: () => import('./WelcomeDialog.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
  },
] satisfies RouteDef[];
