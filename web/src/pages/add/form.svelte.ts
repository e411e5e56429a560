// What the add dialog holds as the user fills it: the links' text and the chosen documents, the
// options, the refused fields, and what the links turn out to be (patterns the daemon expands,
// one item or many, a folder to browse, a magnet, a media page). The dialog's parts share one.
import { tick, untrack } from 'svelte';
import { api, ApiError } from '../../lib/api';
import { errorText } from '../../lib/errors';
import { t } from '../../lib/i18n.svelte';
import { linksFromTransfer, parseLinks, readFiles, type DocFile } from './links';
import { emptyOptions, type AddOptions } from './request';
import { patternText, type FieldName } from './explain';
import type { Schemas } from '../../lib/api';

export type Expansion = { urls: string[]; count: number } | { error: string; detail: string } | { pending: true };

export class AddForm {
  text = $state('');
  docs = $state.raw<DocFile[]>([]);
  fileNotes = $state.raw<string[]>([]);
  readonly opts = $state<AddOptions>(emptyOptions());
  /** A group's id, '' for none or '__new' for one made with opts.groupName. */
  groupChoice = $state('');
  showMore = $state(false);
  fieldErrors = $state<Partial<Record<FieldName, string>>>({});
  expansions = $state.raw<Record<string, Expansion>>({});
  /** What the single item was found to be, if it was probed. */
  probe = $state.raw<Schemas['ProbeResult'] | null>(null);

  readonly parsed = $derived(parseLinks(this.text));
  readonly patternsReady = $derived(
    this.parsed.patterns.every((p) => {
      const x = this.expansions[p];
      return x && 'urls' in x;
    }),
  );
  readonly allUrls = $derived([
    ...new Set([
      ...this.parsed.links,
      ...this.parsed.patterns.flatMap((p) => {
        const x = this.expansions[p];
        return x && 'urls' in x ? x.urls : [];
      }),
    ]),
  ]);
  readonly itemCount = $derived(this.allUrls.length + this.docs.length);
  readonly single = $derived(this.itemCount === 1);
  /** The one link, when the single item is a link. */
  readonly link = $derived(this.single && this.allUrls.length === 1 ? this.allUrls[0]! : '');
  // A single FTP or SFTP link ending in "/" names a folder: it is listed to pick files from
  // rather than probed.
  readonly folder = $derived(/^(ftps?|sftp|scp):\/\/.+\/$/i.test(this.link) ? this.link : '');
  // A magnet link names no files until its peers send the metadata: it is not probed.
  readonly magnet = $derived(/^magnet:\?/i.test(this.link) ? this.link : '');
  // A torrent names its own files: there is no file name to give.
  readonly torrentItem = $derived(
    this.single && (this.docs[0]?.kind === 'torrent' || !!this.magnet || this.probe?.kind === 'torrent'),
  );
  readonly mediaLink = $derived(/^https?:\/\//i.test(this.link) ? this.link : '');

  constructor(text: string, name = '', dir = '') {
    this.text = text;
    if (name) this.opts.name = name;
    if (dir) this.opts.dir = dir;
  }

  /** Asks the daemon for what a pattern stands for, or why it cannot. */
  async expand(pattern: string): Promise<void> {
    this.expansions = { ...this.expansions, [pattern]: { pending: true } };
    let result: Expansion;
    try {
      const r = await api.post('/tasks/expand', { body: { pattern } });
      result = { urls: r.urls, count: r.count };
    } catch (e) {
      const body = e instanceof ApiError ? e.body : {};
      if (e instanceof ApiError && typeof body.reason === 'string') {
        // The reason says it in the user's language; the daemon's English would say it again.
        result = { error: patternText(body.reason, String(body.group ?? ''), Number(body.max ?? 0)), detail: '' };
      } else {
        const { sentence, detail } = errorText(e);
        result = { error: sentence, detail };
      }
    }
    this.expansions = { ...this.expansions, [pattern]: result };
  }

  /** The patterns typed since they were last asked for. */
  unexpanded(): string[] {
    const patterns = this.parsed.patterns;
    return untrack(() => patterns.filter((p) => !this.expansions[p]));
  }

  async addFiles(files: Iterable<File>): Promise<void> {
    const got = await readFiles(files);
    if (got.docs.length) this.docs = [...this.docs, ...got.docs];
    if (got.text) this.appendText(got.text);
    this.fileNotes = got.refused.map((r) => t('add.files.refused.' + r.why, { name: r.name }));
  }

  /** Adds what was dropped on the dialog: files, else the links of the text. */
  async drop(dt: DataTransfer): Promise<void> {
    if (dt.files.length) {
      await this.addFiles(dt.files);
      return;
    }
    const dropped = linksFromTransfer(dt.getData('text/uri-list'), dt.getData('text/plain')).trim();
    if (dropped) this.appendText(dropped);
  }

  private appendText(more: string): void {
    this.text = this.text.trim() ? this.text.replace(/\s*$/, '\n') + more : more;
  }

  removeDoc(i: number): void {
    this.docs = this.docs.filter((_, j) => j !== i);
  }

  /** Shows the field, unfolding the more options if it is one of them, and focuses it. */
  async focusField(field: FieldName): Promise<void> {
    this.showMore ||= !!document.getElementById('add-' + field)?.closest('details');
    await tick();
    document.getElementById('add-' + field)?.focus();
  }

  describedBy(field: FieldName, hint = ''): string | undefined {
    const ids = [hint, this.fieldErrors[field] ? `add-${field}-error` : ''].filter(Boolean).join(' ');
    return ids || undefined;
  }
}
