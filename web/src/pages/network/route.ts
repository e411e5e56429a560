import type { RouteDef } from '../../router';
import { joinCatalogs } from '../../lib/i18n.svelte';
import { failureTexts } from '../failures/catalog';

export default [
  {
    kind: 'page',
    name: 'network',
    path: '/network',
    load: () => import('./NetworkPage.svelte'),
    catalog: joinCatalogs(failureTexts, { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') }),
    nav: { label: 'nav.network', icon: 'network', order: 50, group: 'tools' },
  },
] satisfies RouteDef[];
