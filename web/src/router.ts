/*
 * The frame's router, and where a page or a dialog plugs in.
 *
 * Registering: each folder src/pages/<name>/ holds a `route.ts` whose default export is a
 * list of RouteDef. The router collects them at build time (import.meta.glob, eager), so a
 * new page needs no edit here. The route file stays tiny: the page itself is a lazy
 * `import()`, its own chunk, and so are its texts.
 *
 *   // src/pages/history/route.ts
 *   import type { RouteDef } from '../../router';
 *   export default [{
 *     kind: 'page', name: 'history', path: '/history',
 *     load: () => import('./HistoryPage.svelte'),
 *     catalog: { en: () => import('./i18n/en.json'), fr: () => import('./i18n/fr.json') },
 *     nav: { label: 'nav.history', icon: 'history', order: 20 },
 *   }] satisfies RouteDef[];
 *
 * The bar shows the entries without a `nav.group`; the others are in the group's menu (its
 * label is `nav.<group>`). A page without an entry names the one it belongs to in `within`.
 *
 * A page path may hold parameters (`/task/:id`); the page component gets them as the
 * `params` prop (strings) and the query as `query` (URLSearchParams). A dialog
 * (kind 'dialog') is opened with openDialog(name, props) and gets the props plus `close`.
 * Pages and dialogs are opened by name: navigate('task', { id }), openDialog('add', { url }).
 * A launch address's `view` goes through the same names (openView below).
 *
 * Texts: t('history.title', { count }) from src/lib/i18n.svelte.ts; keys of a page start
 * with its name; the page's catalog is loaded before it is shown. Numbers, sizes, speeds,
 * dates and durations go through formatSize/formatSpeed/formatDate/formatDuration there.
 *
 * API: api.get('/tasks/{id}', { path: { id } }) from src/lib/api.ts, typed from the OpenAPI
 * document; an error answer throws ApiError, shown with errorText(e) (src/lib/errors.ts)
 * or notify.error(e) (src/lib/notify.svelte.ts).
 *
 * Events: subscribe(batch => ...) from src/lib/events.ts gets the stream's events one
 * animation frame at a time; onResync(fn) tells when events may have been missed;
 * watchSegments([id]) asks for a task's live segments. Unsubscribe on destroy (the
 * functions return their undo).
 *
 * Shortcuts: registerShortcut({ key, label, run, when }) from src/lib/shortcuts.svelte.ts;
 * the shortcuts dialog lists them. Dialogs use src/lib/Dialog.svelte (focus trapped and
 * returned).
 */
import type { Component } from 'svelte';
import { loadCatalog, type CatalogLoaders } from './lib/i18n.svelte';

// Props are each page's own; the router hands them over without knowing them.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyComponent = Component<any>;

export interface PageDef {
  kind: 'page';
  name: string;
  /** Path with :parameters, e.g. '/task/:id'. */
  path: string;
  load: () => Promise<{ default: AnyComponent }>;
  catalog?: CatalogLoaders;
  /**
   * Shown in the navigation when given; label is a text key, order sorts the entries; a group
   * puts the entry in that menu of the bar rather than on the bar itself.
   */
  nav?: { label: string; icon: string; order: number; group?: NavGroup };
  /** For a page without an entry: the name of the page whose entry it is marked under. */
  within?: string;
  // nav.label is a key of the frame's catalog (src/i18n), which is always loaded, for an entry on
  // the bar; of the menus' catalog (src/lib/navmenu/i18n), loaded with them, for one in a group.
  // The page's own catalog comes with the page, after the navigation is drawn.
}

/** The menus of the navigation bar, in their order there. */
export const navGroups = ['tools', 'system'] as const;
export type NavGroup = (typeof navGroups)[number];

export interface DialogDef {
  kind: 'dialog';
  name: string;
  load: () => Promise<{ default: AnyComponent }>;
  catalog?: CatalogLoaders;
}

export type RouteDef = PageDef | DialogDef;

const modules = import.meta.glob<{ default: RouteDef[] }>('./pages/*/route.ts', { eager: true });
export const pages: PageDef[] = [];
export const dialogs = new Map<string, DialogDef>();
for (const m of Object.values(modules)) {
  for (const r of m.default) {
    if (r.kind === 'page') pages.push(r);
    else dialogs.set(r.name, r);
  }
}

export interface Place {
  page: PageDef;
  params: Record<string, string>;
  query: URLSearchParams;
}

function match(def: PageDef, path: string): Record<string, string> | null {
  const want = def.path.split('/').filter(Boolean);
  const have = path.split('/').filter(Boolean);
  if (want.length !== have.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < want.length; i++) {
    const w = want[i]!;
    const h = have[i]!;
    if (w.startsWith(':')) {
      try {
        params[w.slice(1)] = decodeURIComponent(h);
      } catch {
        return null;
      }
    } else if (w !== h) return null;
  }
  return params;
}

function home(): PageDef {
  const p = pages.find((p) => p.path === '/');
  if (!p) throw new Error('no page at /');
  return p;
}

export function resolve(path: string, search: string): Place {
  for (const page of pages) {
    const params = match(page, path);
    if (params) return { page, params, query: new URLSearchParams(search) };
  }
  return { page: home(), params: {}, query: new URLSearchParams() };
}

type PlaceListener = (p: Place) => void;
const placeListeners = new Set<PlaceListener>();
export function onPlace(fn: PlaceListener): () => void {
  placeListeners.add(fn);
  return () => placeListeners.delete(fn);
}

export function current(): Place {
  return resolve(location.pathname, location.search);
}

function announce(): void {
  const p = current();
  for (const fn of placeListeners) fn(p);
}
window.addEventListener('popstate', announce);

export function pathOf(name: string, params: Record<string, string> = {}): string | null {
  const page = pages.find((p) => p.name === name);
  if (!page) return null;
  return (
    '/' +
    page.path
      .split('/')
      .filter(Boolean)
      .map((s) => (s.startsWith(':') ? encodeURIComponent(params[s.slice(1)] ?? '') : s))
      .join('/')
  );
}

/** Goes to a page by name; returns false when no such page is registered. */
export function navigate(
  name: string,
  params: Record<string, string> = {},
  query: Record<string, string> = {},
  replace = false,
): boolean {
  const path = pathOf(name, params);
  if (path === null) return false;
  const q = new URLSearchParams(query).toString();
  const url = path + (q ? '?' + q : '');
  if (replace) history.replaceState(null, '', url);
  else history.pushState(null, '', url);
  announce();
  return true;
}

/** Loads a page's or dialog's chunk and its texts. */
export async function loadRoute(def: RouteDef): Promise<AnyComponent> {
  const [mod] = await Promise.all([def.load(), def.catalog ? loadCatalog(def.catalog) : null]);
  return mod.default;
}

export interface OpenDialog {
  id: number;
  def: DialogDef;
  props: Record<string, unknown>;
}
type DialogListener = (d: OpenDialog | null) => void;
const dialogListeners = new Set<DialogListener>();
export function onDialog(fn: DialogListener): () => void {
  dialogListeners.add(fn);
  return () => dialogListeners.delete(fn);
}
let dialogSeq = 0;

/** Opens a dialog by name over the current page; false when no such dialog exists. */
export function openDialog(name: string, props: Record<string, unknown> = {}): boolean {
  const def = dialogs.get(name);
  if (!def) return false;
  const d = { id: ++dialogSeq, def, props };
  for (const fn of dialogListeners) fn(d);
  return true;
}

export function closeDialog(): void {
  for (const fn of dialogListeners) fn(null);
}

/**
 * Opens the place a launch address asks for: view=add (url), view=task (id; confirm=1 for a
 * download that waits for confirmation), view=confirm (id), or any page by name.
 * Returns false when the view names nothing this interface has.
 */
export function openView(view: Record<string, string | undefined>): boolean {
  const name = view.view ?? '';
  if (!name || name === 'show') return true;
  if (name === 'add') {
    const props: Record<string, string> = {};
    for (const k of ['url', 'name', 'dir'] as const) if (view[k]) props[k] = view[k]!;
    return openDialog('add', props);
  }
  if (name === 'task' || name === 'confirm') {
    if (!view.id) return false;
    const confirm = name === 'confirm' || view.confirm === '1';
    return navigate('task', { id: view.id }, confirm ? { confirm: '1' } : {}, true);
  }
  return navigate(name, {}, {}, true);
}
