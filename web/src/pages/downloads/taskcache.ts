// The downloads list's rows: a sparse cache of pages of GET /tasks in the server's order,
// patched in place by events. Plain arrays and objects, never deep reactive state: every read
// subscribes the reader (lib/changes.ts), and an answer or a batch that changes what it holds
// updates them, once per batch.
import { api, type Task } from '../../lib/api';
import type { EventBatch } from '../../lib/events';
import { Changes } from '../../lib/changes';

export const kPageSize = 200;

export interface ListQuery {
  statuses: string[];
  kind: string;
  queue: string;
  group: string;
  category: string;
  favorite: boolean;
  /** 'false' hides archived tasks (the list's default), 'true' shows only them, 'all' both. */
  archived: 'false' | 'true' | 'all';
  q: string;
  sort: string;
  order: '' | 'asc' | 'desc';
}

export const emptyQuery = (): ListQuery => ({
  statuses: [],
  kind: '',
  queue: '',
  group: '',
  category: '',
  favorite: false,
  archived: 'false',
  q: '',
  sort: '',
  order: '',
});

/** The query parameters of GET /tasks for a list query (paging left out). */
export function queryParams(q: ListQuery): Record<string, string> {
  const p: Record<string, string> = {};
  if (q.statuses.length) p.status = q.statuses.join(',');
  if (q.kind) p.kind = q.kind;
  if (q.queue) p.queue = q.queue;
  if (q.group) p.group = q.group;
  if (q.category) p.category = q.category;
  if (q.favorite) p.favorite = 'true';
  p.archived = q.archived;
  if (q.q) p.q = q.q;
  if (q.sort) p.sort = q.sort;
  if (q.order) p.order = q.order;
  return p;
}

/** The same selection as a TaskFilter body, for bulk actions on every matching task. */
export function filterBody(q: ListQuery): Record<string, unknown> {
  const f: Record<string, unknown> = {};
  if (q.statuses.length) f.statuses = q.statuses;
  if (q.kind) f.kinds = [q.kind];
  if (q.queue) f.queueId = q.queue;
  if (q.group) f.groupId = q.group;
  if (q.category) f.category = q.category;
  if (q.favorite) f.favorite = true;
  if (q.archived !== 'all') f.archived = q.archived === 'true';
  if (q.q) f.query = q.q;
  return f;
}

/** Members of a task that a progress event carries. */
const kProgressMembers = [
  'status',
  'phase',
  'downloaded',
  'size',
  'speed',
  'avgSpeed',
  'eta',
  'connections',
] as const;

/** One page of GET /tasks for a query; a test gives its own. */
export type PageLoader = (query: ListQuery, offset: number, limit: number) => Promise<{ tasks: Task[]; total: number }>;

const loadPage: PageLoader = (q, offset, limit) => api.get('/tasks', { query: { ...queryParams(q), offset, limit } });

export class TaskCache {
  #total = 0;
  #ready = false;
  #error: unknown = null;
  readonly #changes = new Changes();
  private pages = new Map<number, Task[]>();
  private inflight = new Set<number>();
  private where = new Map<string, number>();
  private gen = 0;
  private window: [number, number] = [0, 0];
  private refreshing = false;
  private refreshAgain = false;

  constructor(
    private query: ListQuery,
    private load: PageLoader = loadPage,
  ) {}

  get currentQuery(): ListQuery {
    return this.query;
  }

  /** How many tasks match the query, as the last answer said. */
  get total(): number {
    this.#changes.read();
    return this.#total;
  }

  /** Set once the first page has answered. */
  get ready(): boolean {
    this.#changes.read();
    return this.#ready;
  }

  get error(): unknown {
    this.#changes.read();
    return this.#error;
  }

  at(i: number): Task | undefined {
    this.#changes.read();
    return this.pages.get(Math.floor(i / kPageSize))?.[i % kPageSize];
  }

  indexOf(id: string): number | undefined {
    this.#changes.read();
    return this.where.get(id);
  }

  /** Every task loaded now (the selection's "all shown"). */
  loaded(): Task[] {
    this.#changes.read();
    const out: Task[] = [];
    for (const p of this.pages.values()) out.push(...p);
    return out;
  }

  /** A new filter or order: everything cached is dropped. */
  setQuery(q: ListQuery): void {
    this.query = q;
    this.gen++;
    this.pages.clear();
    this.where.clear();
    this.inflight.clear();
    this.#ready = false;
    this.#changes.changed();
    void this.show(this.window[0], this.window[1]);
  }

  /** The rows on screen (end exclusive): their pages are fetched when missing. */
  async show(first: number, last: number): Promise<void> {
    this.window = [first, last];
    const lo = Math.floor(first / kPageSize);
    const hi = Math.max(lo, Math.floor(Math.max(first, last - 1) / kPageSize));
    const wanted: number[] = [];
    for (let p = lo; p <= hi; p++) {
      if (!this.pages.has(p) && !this.inflight.has(p)) wanted.push(p);
    }
    await Promise.all(wanted.map((p) => this.fetch(p, this.gen)));
    // Far-away pages go: the cache holds what is near the window.
    const far = [...this.pages.keys()].filter((p) => p < lo - 2 || p > hi + 2);
    far.forEach((p) => this.drop(p));
    if (far.length) this.#changes.changed();
  }

  private drop(p: number): void {
    const tasks = this.pages.get(p);
    if (!tasks) return;
    tasks.forEach((t, j) => {
      if (t.id && this.where.get(t.id) === p * kPageSize + j) this.where.delete(t.id);
    });
    this.pages.delete(p);
  }

  private async fetch(p: number, gen: number): Promise<void> {
    this.inflight.add(p);
    try {
      const page = await this.load(this.query, p * kPageSize, kPageSize);
      if (gen !== this.gen) return;
      this.put(p, page.tasks, page.total);
      this.#error = null;
    } catch (e) {
      if (gen === this.gen) this.#error = e;
    } finally {
      if (gen === this.gen) this.inflight.delete(p);
      this.#changes.changed();
    }
  }

  private put(p: number, tasks: Task[], total: number): void {
    const old = this.pages.get(p);
    if (old) for (const t of old) if (t.id) this.where.delete(t.id);
    this.pages.set(p, tasks);
    tasks.forEach((t, j) => t.id && this.where.set(t.id, p * kPageSize + j));
    this.#total = total;
    this.#ready = true;
    // Pages beyond the new end are stale.
    const last = Math.ceil(total / kPageSize);
    for (const k of [...this.pages.keys()]) if (k >= last && k !== 0) this.drop(k);
  }

  /**
   * Fetches the window's pages again and forgets the others: after a reconnect, a gap in the
   * events, or a change that may move rows (added, removed, a new status under a filter).
   * Calls made while one runs are folded into one more run.
   */
  async refresh(): Promise<void> {
    if (this.refreshing) {
      this.refreshAgain = true;
      return;
    }
    this.refreshing = true;
    try {
      do {
        this.refreshAgain = false;
        const gen = this.gen;
        const [first, last] = this.window;
        const lo = Math.floor(first / kPageSize);
        const hi = Math.max(lo, Math.floor(Math.max(first, last - 1) / kPageSize));
        for (const k of [...this.pages.keys()]) if (k < lo || k > hi) this.drop(k);
        const ps: number[] = [];
        for (let p = lo; p <= hi; p++) ps.push(p);
        await Promise.all(ps.map((p) => this.fetch(p, gen)));
      } while (this.refreshAgain);
    } finally {
      this.refreshing = false;
    }
  }

  private replace(id: string, make: (old: Task) => Task): Task | undefined {
    const i = this.where.get(id);
    if (i === undefined) return undefined;
    const page = this.pages.get(Math.floor(i / kPageSize));
    const old = page?.[i % kPageSize];
    if (!page || !old) return undefined;
    const next = make(old);
    page[i % kPageSize] = next;
    return old;
  }

  /** Whether a changed status can move a row or make it leave the list. */
  private statusMatters(): boolean {
    return this.query.statuses.length > 0 || this.query.sort === 'status';
  }

  /**
   * Patches the cache with a frame's events, updating the readers once when a row changed;
   * schedules a refresh of the window when rows may have moved.
   */
  apply(batch: EventBatch): void {
    let touched = false;
    let moved = false;
    for (const e of batch) {
      switch (e.type) {
        case 'task.progress': {
          const p = e.progress as Record<string, unknown> | undefined;
          const id = (p?.taskId as string | undefined) ?? e.taskId;
          if (!p || !id) break;
          const old = this.replace(id, (t) => {
            const n: Record<string, unknown> = { ...t };
            for (const k of kProgressMembers) if (p[k] !== undefined) n[k] = p[k];
            return n as Task;
          });
          if (old) {
            touched = true;
            if (old.status !== p.status && this.statusMatters()) moved = true;
          }
          break;
        }
        case 'task.updated':
        case 'task.completed':
        case 'task.failed': {
          const task = e.task;
          const id = task?.id ?? e.taskId;
          if (!id) break;
          const old = task ? this.replace(id, () => ({ ...task })) : undefined;
          if (old) touched = true;
          // A change can move the row (sort, filter) or bring it into the list.
          if (!old || this.query.sort !== '' || this.filtered() || old.status !== task?.status) moved = true;
          break;
        }
        case 'task.added':
          moved = true;
          break;
        case 'task.removed': {
          moved = true;
          break;
        }
      }
    }
    if (touched) this.#changes.changed();
    if (moved) void this.refresh();
  }

  private filtered(): boolean {
    const q = this.query;
    return !!(q.statuses.length || q.kind || q.queue || q.group || q.category || q.favorite || q.q || q.archived !== 'false');
  }
}
