// The settings tree's sections, kept apart from the tree so that a page which only links to a
// section (the task page's diagnosis) does not load the settings page with it.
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
