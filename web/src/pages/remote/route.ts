import type { RouteDef } from '../../router';

// The listener's fields are the settings page's: their labels come with its texts, which a first
// visit to this page has not loaded.
const texts = (own: () => Promise<{ default: object }>, fields: () => Promise<{ default: object }>) => async () => {
  const [a, b] = await Promise.all([fields(), own()]);
  return { default: { ...a.default, ...b.default } as Record<string, string> };
};

export default [
  {
    kind: 'page',
    name: 'remote',
    path: '/remote',
    load: () => import('./RemotePage.svelte'),
    catalog: {
      en: texts(() => import('./i18n/en.json'), () => import('../settings/i18n/en.json')),
      fr: texts(() => import('./i18n/fr.json'), () => import('../settings/i18n/fr.json')),
    },
  },
] satisfies RouteDef[];
