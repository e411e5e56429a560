// The task page's view of a task: the record as GET /tasks/{id} gives it, kept current by the
// stream's events.
import type { ApiEvent, Schemas, Task } from '../../lib/api';

export type TaskView = Task;
export type Segment = Schemas['Segment'];
export type TaskFailure = Schemas['TaskError'];
type Progress = Schemas['Progress'];

/** Whether the task waits for the user to confirm it: paused and tagged exactly "confirm". */
export function awaitsConfirmation(t: TaskView | null): boolean {
  return !!t && t.status === 'paused' && (t.tags ?? []).includes('confirm');
}

export function failureOf(t: TaskView): TaskFailure | null {
  const e = t.error;
  return e && (e.message || e.kind) ? e : null;
}

/** Fraction done, or null while the size is unknown. */
export function fraction(t: TaskView): number | null {
  if (t.status === 'completed') return 1;
  if (!t.size || t.size <= 0) return null;
  return Math.min(1, (t.downloaded ?? 0) / t.size);
}

export type Change = 'none' | 'progress' | 'record' | 'removed';

/**
 * Applies the events of one batch that concern the task. A progress event without segments
 * leaves the last segment list in place only while the task is still running: the daemon sends
 * segments to subscribed streams, and a finished task has none.
 */
export function applyEvents(task: TaskView, id: string, batch: readonly ApiEvent[]): [TaskView, Change] {
  let out = task;
  let change: Change = 'none';
  for (const e of batch) {
    const tid = e.taskId ?? e.task?.id ?? e.progress?.taskId;
    if (tid !== id) continue;
    if (e.type === 'task.removed') return [out, 'removed'];
    if (e.task) {
      const next = e.task;
      // A task record in an event carries no segments unless this stream asked for them.
      out = { ...next, segments: next.segments ?? (isRunning(next) ? out.segments : undefined) };
      change = 'record';
    } else if (e.progress) {
      const p: Progress = e.progress;
      out = {
        ...out,
        status: (p.status as Task['status'] | undefined) ?? out.status,
        phase: p.phase ?? out.phase,
        downloaded: p.downloaded ?? out.downloaded,
        size: p.size ?? out.size,
        speed: p.speed ?? out.speed,
        avgSpeed: p.avgSpeed ?? out.avgSpeed,
        eta: p.eta ?? out.eta,
        connections: p.connections ?? out.connections,
        segments: p.segments?.length ? p.segments : out.segments,
        torrent: p.torrent ?? out.torrent,
      };
      if (change === 'none') change = 'progress';
    }
  }
  return [out, change];
}

export function isRunning(t: TaskView): boolean {
  return t.status === 'active' || t.status === 'processing' || t.status === 'seeding';
}
