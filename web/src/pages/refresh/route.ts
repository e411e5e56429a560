import type { RouteDef } from '../../router';

export default [
  {
    kind: 'dialog',
    name: 'refreshLink',
    load: () => import('./RefreshLinkDialog.svelte'),
    catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
  },
] satisfies RouteDef[];
