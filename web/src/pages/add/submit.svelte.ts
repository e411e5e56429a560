// Adding what the dialog holds: its refused fields first (all at once, the first one focused), then
// one add or one batch, and what the daemon answered (a duplicate to show or add again, a batch's
// skipped and failed links).
import { api, ApiError, type Schemas } from '../../lib/api';
import { errorText, type ErrorText } from '../../lib/errors';
import { notify } from '../../lib/notify.svelte';
import { t } from '../../lib/i18n.svelte';
import { planAdd } from './request';
import { fieldOfServer, type FieldName } from './explain';
import type { AddForm } from './form.svelte';

export class Submission {
  submitting = $state(false);
  error = $state<ErrorText | null>(null);
  /** The task that already has the link, when the daemon refused a duplicate. */
  existingId = $state('');
  /** A batch that left links out; the dialog then shows them in place of closing. */
  batchResult = $state.raw<Schemas['BatchAddResult'] | null>(null);

  constructor(
    private readonly form: AddForm,
    private readonly close: () => void,
  ) {}

  async submit(dedupe: 'skip' | 'allow'): Promise<void> {
    const form = this.form;
    const opts = form.opts;
    if (this.submitting) return;
    this.error = null;
    this.existingId = '';
    form.fieldErrors = {};
    this.batchResult = null;
    opts.groupId = form.groupChoice === '__new' ? '' : form.groupChoice;
    if (form.groupChoice !== '__new') opts.groupName = '';
    if (form.torrentItem) opts.name = '';
    const plan = planAdd(form.allUrls, form.docs, opts, dedupe);
    // Every refused field is shown at once; the first one gets the focus.
    const found: Partial<Record<FieldName, string>> = {};
    if (!form.patternsReady) {
      const bad = form.parsed.patterns.find((p) => {
        const x = form.expansions[p];
        return x && 'error' in x;
      });
      found.links = bad ? t('add.problem.pattern') : t('add.problem.expanding');
    }
    for (const p of 'problems' in plan ? plan.problems : []) found[p.field] ??= t(p.key, p.values);
    const first = Object.keys(found)[0] as FieldName | undefined;
    if (first) {
      form.fieldErrors = found;
      await form.focusField(first);
      return;
    }
    if ('problems' in plan) return;
    this.submitting = true;
    try {
      if ('one' in plan) {
        if (form.groupChoice === '__new' && opts.groupName.trim()) {
          const g = await api.post('/groups', { body: { name: opts.groupName.trim() } });
          plan.one.groupId = g.id;
        }
        const task = await api.post('/tasks', { body: plan.one });
        const label = task.name || task.url || t('add.aDownload');
        // The toast is a live region of its own.
        notify.push('success', t('add.done.one', { name: label }));
        this.close();
        return;
      }
      const res = await api.post('/tasks/batch', { body: plan.batch });
      const added = res.tasks?.length ?? 0;
      if ((res.skipped?.length ?? 0) + (res.errors?.length ?? 0) === 0) {
        notify.push('success', t('add.done.many', { count: added }));
        this.close();
        return;
      }
      this.batchResult = res;
    } catch (err) {
      const said = errorText(err);
      this.error = said;
      if (err instanceof ApiError) {
        if (err.code === 'duplicate' && typeof err.body.existingId === 'string') this.existingId = err.body.existingId;
        if (err.field) {
          const field = fieldOfServer(err.field);
          form.fieldErrors = { [field]: said.detail || said.sentence };
          await form.focusField(field);
        }
      }
    } finally {
      this.submitting = false;
    }
  }

  /** Adds the links a batch held back as duplicates, this time as new downloads. */
  async addSkippedAgain(): Promise<void> {
    const skipped = (this.batchResult?.skipped ?? []).map((x) => x.url ?? '').filter(Boolean);
    if (!skipped.length) return;
    const plan = planAdd(skipped, [], { ...this.form.opts, name: '', mirrors: '' }, 'allow');
    if ('problems' in plan) return;
    this.submitting = true;
    this.error = null;
    try {
      const body = 'one' in plan ? { items: [plan.one] } : plan.batch;
      const res = await api.post('/tasks/batch', { body });
      const count = res.tasks?.length ?? 0;
      notify.push('success', t('add.done.many', { count }));
      this.close();
    } catch (err) {
      this.error = errorText(err);
    } finally {
      this.submitting = false;
    }
  }
}
