// The names of the daemon's own queues and categories in the user's language. The daemon seeds
// them with English names under fixed ids; a name the user gave since is theirs and shown as is.
import { api, type Schemas } from './api';
import { settings } from './settings.svelte';
import { hasText, t } from './i18n.svelte';

const kSeededQueues: Record<string, string> = { main: 'Main', scheduled: 'Scheduled' };

/** What a queue is called: the catalog's name for a seeded queue the user has not renamed. */
export function queueName(q: { id?: string; name?: string }): string {
  const id = q.id ?? '';
  if (kSeededQueues[id] !== undefined && (!q.name || q.name === kSeededQueues[id])) return t('queue.' + id);
  return q.name || id;
}

interface Category {
  id?: string;
  name?: string;
  builtin?: boolean;
}

/** What a category is called, from its id: a built-in one's catalog name, else the user's. */
export function categoryName(id: string): string {
  const list = ((settings.value.organize ?? {}) as { categories?: Category[] }).categories ?? [];
  const c = list.find((x) => x.id === id);
  if ((c?.builtin ?? !c) && hasText('category.' + id)) return t('category.' + id);
  return c?.name || id;
}

// The queues, asked for once by the first name shown by id alone (a column, a task's page).
const known = $state<{ queues: Schemas['Queue'][] }>({ queues: [] });
let asked = false;

/** What the queue of this id is called. */
export function queueNameOf(id: string): string {
  if (!asked) {
    asked = true;
    api.get('/queues').then(
      (list) => (known.queues = list),
      () => (asked = false),
    );
  }
  return queueName(known.queues.find((q) => q.id === id) ?? { id });
}
