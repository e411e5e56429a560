// The list's columns: what each shows, how it sorts on the server, its default width.
import type { Task } from '../../lib/api';
import { formatDate, formatDuration, formatPercent, formatSize, formatSpeed, t } from '../../lib/i18n.svelte';
import { categoryName, queueNameOf } from '../../lib/names.svelte';

export interface ColumnDef {
  id: string;
  /** Text key of the header. */
  label: string;
  /** Sort key of GET /tasks, when the server can sort on it. */
  sort?: string;
  width: number;
  minWidth: number;
  /** Kept on a narrow screen. */
  essential?: boolean;
  align?: 'end';
  text?: (task: Task) => string;
}

export function progressOf(task: Task): number {
  const size = task.size ?? -1;
  if (task.status === 'completed') return 1;
  if (size <= 0) return 0;
  return Math.min(1, (task.downloaded ?? 0) / size);
}

/** A running download that has no answer yet (or waits for a connection to its server) says so. */
export function statusText(x: Task): string {
  return x.status === 'active' && x.phase === 'connecting' ? t('status.connecting') : t('status.' + (x.status ?? 'queued'));
}

export const columns: ColumnDef[] = [
  { id: 'name', label: 'col.name', sort: 'name', width: 320, minWidth: 120, essential: true },
  { id: 'size', label: 'col.size', sort: 'size', width: 100, minWidth: 60, align: 'end', text: (x) => formatSize(x.size) },
  { id: 'progress', label: 'col.progress', sort: 'progress', width: 150, minWidth: 80, essential: true },
  { id: 'status', label: 'col.status', sort: 'status', width: 120, minWidth: 70, text: statusText },
  { id: 'speed', label: 'col.speed', sort: 'speed', width: 110, minWidth: 60, align: 'end', text: (x) => (x.status === 'active' ? formatSpeed(x.speed) : '—') },
  { id: 'eta', label: 'col.eta', sort: 'eta', width: 130, minWidth: 60, align: 'end', text: (x) => (x.status === 'active' ? formatDuration(x.eta) : '—') },
  { id: 'priority', label: 'col.priority', sort: 'priority', width: 90, minWidth: 60, text: (x) => t('priority.' + (x.priority ?? 1)) },
  { id: 'queue', label: 'col.queue', width: 110, minWidth: 60, text: (x) => (x.queueId ? queueNameOf(x.queueId) : '') },
  { id: 'category', label: 'col.category', width: 110, minWidth: 60, text: (x) => (x.category ? categoryName(x.category) : '') },
  { id: 'kind', label: 'col.kind', width: 80, minWidth: 50, text: (x) => (x.kind ? t('kind.' + x.kind) : '') },
  { id: 'createdAt', label: 'col.createdAt', sort: 'createdAt', width: 190, minWidth: 90, text: (x) => formatDate(x.createdAt) },
  { id: 'completedAt', label: 'col.completedAt', sort: 'completedAt', width: 190, minWidth: 90, text: (x) => formatDate(x.completedAt) },
  { id: 'updatedAt', label: 'col.updatedAt', sort: 'updatedAt', width: 190, minWidth: 90, text: (x) => formatDate(x.updatedAt) },
  { id: 'url', label: 'col.url', width: 260, minWidth: 90, text: (x) => x.url ?? '' },
  { id: 'dir', label: 'col.dir', width: 200, minWidth: 90, text: (x) => x.dir ?? '' },
];

export const columnById = new Map(columns.map((c) => [c.id, c]));

/** How a column's header tells the list's order (`sort`, `order` of the query) to a screen reader. */
export function ariaSort(col: ColumnDef, sort: string, order: string): 'ascending' | 'descending' | 'none' | undefined {
  if (!col.sort) return undefined;
  if (sort !== col.sort) return 'none';
  return order === 'desc' ? 'descending' : 'ascending';
}

/** What the `ui` settings member keeps of the table: shown columns in order, their widths. */
export interface TableLayout {
  columns: { id: string; width: number }[];
  sort?: string;
  order?: '' | 'asc' | 'desc';
}

export const kLayoutKey = 'downloadsTable';

export const defaultLayout = (): TableLayout => ({
  columns: ['name', 'size', 'progress', 'status', 'speed', 'eta', 'createdAt'].map((id) => ({
    id,
    width: columnById.get(id)!.width,
  })),
  sort: '',
  order: '',
});

/** A stored layout, cleaned of unknown columns and odd widths (the member is free-form). */
export function readLayout(v: unknown): TableLayout {
  const d = defaultLayout();
  if (!v || typeof v !== 'object') return d;
  const raw = v as Partial<TableLayout>;
  const cols: TableLayout['columns'] = [];
  if (Array.isArray(raw.columns)) {
    for (const c of raw.columns) {
      const def = c && typeof c === 'object' ? columnById.get(String(c.id)) : undefined;
      if (!def || cols.some((x) => x.id === def.id)) continue;
      const w = Number(c.width);
      cols.push({ id: def.id, width: Number.isFinite(w) ? Math.max(def.minWidth, Math.min(1200, Math.round(w))) : def.width });
    }
  }
  if (!cols.some((c) => c.id === 'name')) cols.unshift({ id: 'name', width: columnById.get('name')!.width });
  const sort = typeof raw.sort === 'string' && columns.some((c) => c.sort === raw.sort) ? raw.sort : '';
  const order = raw.order === 'asc' || raw.order === 'desc' ? raw.order : '';
  return { columns: cols.length ? cols : d.columns, sort, order };
}

export { formatPercent };
