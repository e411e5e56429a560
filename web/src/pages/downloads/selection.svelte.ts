// The list's selection: tasks picked one by one, or every task that matches the filter (the
// loaded rows are only part of them). Reads subscribe their reader and every
// change updates them: a row, the header's box and the bulk bar follow it without being told.
import { Changes } from '../../lib/changes';
import type { TaskCache } from './taskcache';

export class Selection {
  /** Every task that matches the filter, loaded or not. */
  allMatching = $state(false);
  readonly #ids = new Set<string>();
  readonly #changes = new Changes();

  constructor(private cache: TaskCache) {}

  has(id: string | undefined): boolean {
    this.#changes.read();
    return this.allMatching || (!!id && this.#ids.has(id));
  }

  /** How many tasks an action on the selection reaches. */
  get count(): number {
    this.#changes.read();
    return this.allMatching ? this.cache.total : this.#ids.size;
  }

  /** Whether every loaded row is selected (the header's box). */
  get allShown(): boolean {
    this.#changes.read();
    const n = this.#ids.size;
    return this.allMatching || (n > 0 && n >= Math.min(this.cache.total, this.cache.loaded().length));
  }

  /** The ids picked, or null for every match (a bulk action then names the filter). */
  ids(): string[] | null {
    this.#changes.read();
    return this.allMatching ? null : [...this.#ids];
  }

  toggle(id: string | undefined): void {
    if (!id) return;
    // Leaving "every match" keeps the loaded rows picked but this one.
    if (this.allMatching) this.selectShown(true);
    if (this.#ids.has(id)) this.#ids.delete(id);
    else this.#ids.add(id);
    this.#changes.changed();
  }

  selectShown(on: boolean): void {
    this.allMatching = false;
    this.#ids.clear();
    if (on) for (const t of this.cache.loaded()) if (t.id) this.#ids.add(t.id);
    this.#changes.changed();
  }

  selectAll(): void {
    this.allMatching = true;
  }

  clear(): void {
    this.selectShown(false);
  }
}
