// What an effect reading `read()` sees, as a view would: `now()` flushes the pending updates and
// gives the value its last run read, `runs()` how many times it ran. `stop()` ends it.
import { flushSync } from 'svelte';

export function watch<T>(read: () => T): { now: () => T; runs: () => number; stop: () => void } {
  let value!: T;
  let count = 0;
  const stop = $effect.root(() => {
    $effect(() => {
      value = read();
      count++;
    });
  });
  flushSync();
  return {
    now: () => {
      flushSync();
      return value;
    },
    runs: () => count,
    stop,
  };
}
