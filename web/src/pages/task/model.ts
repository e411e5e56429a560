// The task page's view of a task: the record as GET /tasks/{id} gives it, kept current by the
// stream's events.
import type { ApiEvent, Task } from '../../lib/api';

export interface Segment {
  index: number;
  start: number;
  /** Exclusive. */
  end: number;
  done: number;
  active: boolean;
  speed?: number;
  source?: string;
}

/** Members of a task the document leaves open (additionalProperties) that this page reads. */
export interface TaskView extends Task {
  segments?: Segment[];
  connections?: number;
  avgSpeed?: number;
  resumable?: boolean;
  tags?: string[];
  source?: string;
  referer?: string;
  startedAt?: string;
  scheduledAt?: string;
  attempts?: number;
  warnings?: string[];
  torrent?: { peers?: number; seeds?: number; uploaded?: number; uploadSpeed?: number; ratio?: number };
}

export interface TaskFailure {
  kind?: string;
  code?: number;
  message?: string;
  host?: string;
  retryable?: boolean;
}

interface Progress {
  taskId?: string;
  status?: Task['status'];
  phase?: string;
  downloaded?: number;
  size?: number;
  speed?: number;
  avgSpeed?: number;
  eta?: number;
  connections?: number;
  segments?: Segment[];
}

/** Whether the task waits for the user to confirm it: paused and tagged exactly "confirm". */
export function awaitsConfirmation(t: TaskView | null): boolean {
  return !!t && t.status === 'paused' && (t.tags ?? []).includes('confirm');
}

export function failureOf(t: TaskView): TaskFailure | null {
  const e = t.error as TaskFailure | undefined;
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
    const tid = e.taskId ?? (e.task as TaskView | undefined)?.id ?? (e.progress as Progress | undefined)?.taskId;
    if (tid !== id) continue;
    if (e.type === 'task.removed') return [out, 'removed'];
    if (e.task) {
      const next = e.task as TaskView;
      // A task record in an event carries no segments unless this stream asked for them.
      out = { ...next, segments: next.segments ?? (isRunning(next) ? out.segments : undefined) };
      change = 'record';
    } else if (e.progress) {
      const p = e.progress as Progress;
      out = {
        ...out,
        status: p.status ?? out.status,
        phase: p.phase ?? out.phase,
        downloaded: p.downloaded ?? out.downloaded,
        size: p.size ?? out.size,
        speed: p.speed ?? out.speed,
        avgSpeed: p.avgSpeed ?? out.avgSpeed,
        eta: p.eta ?? out.eta,
        connections: p.connections ?? out.connections,
        segments: p.segments?.length ? p.segments : out.segments,
      };
      if (change === 'none') change = 'progress';
    }
  }
  return [out, change];
}

export function isRunning(t: TaskView): boolean {
  return t.status === 'active' || t.status === 'processing' || t.status === 'seeding';
}
