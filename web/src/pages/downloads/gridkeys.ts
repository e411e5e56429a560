// The grid's keys: the arrows, the page keys, Home and End move the roving focus, scrolling it
// into view; Space picks the row, Enter opens it or enters its controls, the context menu key opens
// its menu. Loaded right after the first paint.
import { tick } from 'svelte';
import { cellId, type FocusGrid, type GridFocus } from './gridfocus.svelte';

export async function focusCell(f: GridFocus, g: FocusGrid, i: number, c: number): Promise<void> {
  const n = g.rowCount();
  if (!n) return;
  f.row = Math.max(0, Math.min(n - 1, i));
  f.col = Math.max(0, Math.min(g.lastCol(), c));
  const scroller = g.scroller();
  const h = g.rowHeight();
  const top = f.row * h;
  if (top < scroller.scrollTop) scroller.scrollTop = top;
  else if (top + h > scroller.scrollTop + scroller.clientHeight) {
    scroller.scrollTop = top + h - scroller.clientHeight;
  }
  g.scrolled(scroller.scrollTop);
  await tick();
  document.getElementById(cellId(f.row, f.col))?.focus();
}

export function key(f: GridFocus, g: FocusGrid, e: KeyboardEvent): void {
  const target = e.target as HTMLElement;
  if (!target.closest('[role=gridcell]')) return;
  // Controls inside a cell keep their own keys, except to leave the cell.
  const inControl = target.tagName === 'BUTTON' || target.tagName === 'INPUT';
  const page = Math.max(1, Math.floor(g.scroller().clientHeight / g.rowHeight()) - 1);
  const task = g.task(f.row);
  const cell = target.closest<HTMLElement>('[role=gridcell]')!;
  const buttons = cell.classList.contains('actions') ? [...cell.querySelectorAll<HTMLElement>('button')] : [];
  // The row's menu, as a context menu key opens one.
  if (task && (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey))) {
    const more = target.closest('[role=row]')?.querySelector<HTMLElement>('button[aria-haspopup=menu]');
    if (more) {
      e.preventDefault();
      g.menu(more, task);
    }
    return;
  }
  // Left and right go through the buttons of the actions cell before leaving it.
  const at = buttons.indexOf(target);
  if (at >= 0 && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) {
    const next = buttons[at + (e.key === 'ArrowRight' ? 1 : -1)];
    if (next) {
      e.preventDefault();
      next.focus();
      return;
    }
  }
  const moves: Record<string, () => [number, number]> = {
    ArrowDown: () => [f.row + 1, f.col],
    ArrowUp: () => [f.row - 1, f.col],
    ArrowRight: () => [f.row, f.col + 1],
    ArrowLeft: () => [f.row, f.col - 1],
    PageDown: () => [f.row + page, f.col],
    PageUp: () => [f.row - page, f.col],
    Home: () => [e.ctrlKey ? 0 : f.row, 0],
    End: () => [e.ctrlKey ? g.rowCount() - 1 : f.row, g.lastCol()],
  };
  const move = moves[e.key];
  if (move) {
    e.preventDefault();
    void focusCell(f, g, ...move());
  } else if (e.key === ' ' && !inControl) {
    e.preventDefault();
    g.toggle(task?.id);
  } else if (e.key === 'Enter' && !inControl) {
    e.preventDefault();
    // A cell of controls hands the focus to them, the others open the download.
    if (buttons.length) buttons[0]!.focus();
    else g.open(task);
  }
}

/** A double click on a row, outside its controls, opens the download. */
export function dblclick(g: FocusGrid, e: MouseEvent): void {
  const row = (e.target as HTMLElement).closest<HTMLElement>('[role=row][data-task-id]');
  if (row && !(e.target as HTMLElement).closest('button, input')) {
    g.open(g.task(Number(row.getAttribute('aria-rowindex')) - 2));
  }
}
