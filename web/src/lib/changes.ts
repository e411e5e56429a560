// What a source outside the reactive graph (a cache fed by events, texts that arrive with their
// chunks) tells its readers: `read()` in an effect or a derived subscribes it, `changed()` updates
// every reader at once. Svelte's createSubscriber does the bookkeeping; nothing counts versions.
import { createSubscriber } from 'svelte/reactivity';

export class Changes {
  #update: (() => void) | null = null;
  readonly read = createSubscriber((update) => {
    this.#update = update;
    return () => (this.#update = null);
  });

  changed(): void {
    this.#update?.();
  }
}
