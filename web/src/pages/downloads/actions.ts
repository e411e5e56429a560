// What a row's buttons and the list's own ask of the daemon, each telling a failure: the list is
// drawn without it, and the first of them brings it.
import { api } from '../../lib/api';
import { t } from '../../lib/i18n.svelte';
import { notify } from '../../lib/notify.svelte';

export type Action = 'start' | 'pause' | 'resume' | 'restart';

export async function taskAction(id: string, action: Action): Promise<void> {
  try {
    const path = { path: { id } };
    if (action === 'start') await api.post('/tasks/{id}/start', path);
    else if (action === 'pause') await api.post('/tasks/{id}/pause', path);
    else if (action === 'resume') await api.post('/tasks/{id}/resume', path);
    else await api.post('/tasks/{id}/restart', path);
  } catch (e) {
    notify.error(e);
  }
}

/** One task; 204 for most, 200 when another device removed a task whose files it may not delete. */
export async function removeOne(id: string, files: boolean): Promise<void> {
  try {
    const answer = (await api.delete('/tasks/{id}', { path: { id }, query: { deleteFiles: files } })) as
      | { filesKept?: boolean }
      | undefined;
    notify.push('info', t(answer?.filesKept ? 'downloads.filesKept' : 'downloads.removed', { count: 1 }));
  } catch (e) {
    notify.error(e);
  }
}

/** Every download at once, whatever the list shows. */
export async function everyTask(action: 'pause' | 'resume'): Promise<void> {
  try {
    await api.post(action === 'pause' ? '/tasks/pause-all' : '/tasks/resume-all');
    notify.push('info', t(action === 'pause' ? 'downloads.pausedAll' : 'downloads.resumedAll'));
  } catch (e) {
    notify.error(e);
  }
}
