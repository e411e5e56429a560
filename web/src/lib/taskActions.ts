// What a download in a given state can be asked to do: the task page and the list's row menu
// offer the same, and nothing the daemon would refuse or that would do nothing.
export type TaskAction = 'start' | 'pause' | 'resume' | 'restart';

const kCan: Record<TaskAction, readonly string[]> = {
  start: ['queued', 'scheduled', 'waiting', 'failed'],
  pause: ['active', 'processing', 'waiting', 'queued', 'scheduled', 'seeding'],
  resume: ['paused'],
  restart: ['completed', 'failed'],
};

export function can(action: TaskAction, status: string | undefined): boolean {
  return kCan[action].includes(status ?? '');
}

/** A new link is taken while nothing runs on the old one; a torrent has no link to replace. */
export function canRefresh(task: { kind?: string; status?: string } | null | undefined): boolean {
  return !!task && task.kind !== 'torrent' && ['failed', 'paused', 'queued', 'waiting', 'scheduled'].includes(task.status ?? '');
}
