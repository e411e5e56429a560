// A column's width, dragged by its header's edge (`target`, which `e` went down on): it follows
// the pointer within the column's bounds and is saved once, on release. Loaded by the first drag,
// it may come after the pointer was released: that drag then ends here.
import { columnById, type TableLayout } from './columns';

export function resizeColumn(
  e: PointerEvent,
  target: HTMLElement,
  id: string,
  layout: () => TableLayout,
  set: (l: TableLayout) => void,
  save: (l: TableLayout) => void,
): void {
  const startX = e.clientX;
  const col = layout().columns.find((c) => c.id === id);
  const def = columnById.get(id);
  if (!col || !def) return;
  const startW = col.width;
  try {
    target.setPointerCapture(e.pointerId);
  } catch {
    return;
  }
  if (!target.hasPointerCapture(e.pointerId)) return;
  const move = (ev: PointerEvent): void => {
    const w = Math.max(def.minWidth, Math.min(1200, Math.round(startW + ev.clientX - startX)));
    const l = layout();
    set({ ...l, columns: l.columns.map((c) => (c.id === id ? { ...c, width: w } : c)) });
  };
  const up = (): void => {
    target.removeEventListener('pointermove', move);
    target.removeEventListener('pointerup', up);
    save(layout());
  };
  target.addEventListener('pointermove', move);
  target.addEventListener('pointerup', up);
}
