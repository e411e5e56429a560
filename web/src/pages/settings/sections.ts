// The settings tree's sections, apart from the tree so that pages which only link to a section
// do not load the defaults with it.
/** The sections in the order the page lists them. */
export const sections = [
  'general',
  'downloads',
  'bandwidth',
  'network',
  'organize',
  'automation',
  'security',
  'privacy',
  'media',
  'torrent',
  'browser',
  'api',
  'assistant',
  'updates',
  'plugins',
] as const;
