// Roving focus in the downloads grid: one cell is in the tab order, the one a click or the keys
// (gridkeys.ts) put it on.
import type { Task } from '../../lib/api';

/** What the focus needs of the grid it moves in. */
export interface FocusGrid {
  scroller(): HTMLElement;
  rowHeight(): number;
  rowCount(): number;
  /** The index of the actions cell, the last of a row. */
  lastCol(): number;
  task(i: number): Task | undefined;
  scrolled(top: number): void;
  menu(opener: HTMLElement, task: Task): void;
  toggle(id: string | undefined): void;
  open(task: Task | undefined): void;
}

export const cellId = (i: number, c: number): string => `cell-${i}-${c}`;

export class GridFocus {
  row = $state(0);
  col = $state(0);

  // The keys' code comes right after the first paint.
  #keys: typeof import('./gridkeys') | null = null;

  constructor(private grid: FocusGrid) {
    void import('./gridkeys').then((m) => (this.#keys = m));
  }

  tabindex(i: number, c: number): 0 | -1 {
    return this.row === i && this.col === c ? 0 : -1;
  }

  /** Moves the focus with the keys; a key pressed before their code came does nothing. */
  key(e: KeyboardEvent): void {
    this.#keys?.key(this, this.grid, e);
  }

  /** The cell that got the focus (a click, a control inside it) becomes the roving one. */
  focusin(e: FocusEvent): void {
    const cell = (e.target as HTMLElement).closest<HTMLElement>('[role=gridcell]');
    const m = cell?.id.match(/^cell-(\d+)-(\d+)$/);
    if (!m) return;
    this.row = Number(m[1]);
    this.col = Number(m[2]);
  }

  /** A double click on a row, outside its controls, opens the download. */
  dblclick(e: MouseEvent): void {
    this.#keys?.dblclick(this.grid, e);
  }
}
