// A page's loading, error and busy state around its calls to the daemon, one Request per thing the
// page shows an error for (its list, a form, a dialog's action).
//   load(fn): fetches what the page shows. The error of the previous load stays up until this one
//     ends (a reload does not blink it away); only the latest load counts, so one that an earlier
//     one outlives is dropped (it returns undefined and leaves the state alone). `loading` holds
//     while it runs, `loaded` once the first one ended, either way.
//   run(fn): an action. Its error is cleared as it starts and `busy` holds while it runs (what is
//     disabled while busy is the page's to say).
// Both return fn's result, or undefined when it failed (the error is then `text(e)`, errorLine's
// line unless the caller says better) or was dropped. A load's caller keeps what it shows from the
// returned value, so a failed or dropped load leaves the previous one on screen.
// RowRequests is run() for the rows of a list, by key: each row has its own error and busy state.
import { errorLine } from './errors';

export class Request {
  loading = $state(false);
  loaded = $state(false);
  busy = $state(false);
  /** The last failure as a line for the user, '' when none. */
  error = $state('');
  #seq = 0;

  async load<T>(fn: () => Promise<T>, text: (e: unknown) => string = errorLine): Promise<T | undefined> {
    const mine = ++this.#seq;
    this.loading = true;
    try {
      const value = await fn();
      if (mine !== this.#seq) return undefined;
      this.error = '';
      return value;
    } catch (e) {
      if (mine === this.#seq) this.error = text(e);
      return undefined;
    } finally {
      if (mine === this.#seq) {
        this.loading = false;
        this.loaded = true;
      }
    }
  }

  async run<T>(fn: () => Promise<T>, text: (e: unknown) => string = errorLine): Promise<T | undefined> {
    this.busy = true;
    this.error = '';
    try {
      return await fn();
    } catch (e) {
      this.error = text(e);
      return undefined;
    } finally {
      this.busy = false;
    }
  }
}

export class RowRequests {
  /** Each row's last failure by its key; a row without one has none or ''. */
  errors = $state.raw<Record<string, string>>({});
  /** The rows whose call runs. */
  busy = $state.raw<Record<string, boolean>>({});

  async run<T>(key: string, fn: () => Promise<T>, text: (e: unknown) => string = errorLine): Promise<T | undefined> {
    this.fail(key, '');
    this.busy = { ...this.busy, [key]: true };
    try {
      return await fn();
    } catch (e) {
      this.fail(key, text(e));
      return undefined;
    } finally {
      this.busy = { ...this.busy, [key]: false };
    }
  }

  /** Says why a row's action was refused before it reached the daemon, or clears it with ''. */
  fail(key: string, error: string): void {
    this.errors = { ...this.errors, [key]: error };
  }
}
