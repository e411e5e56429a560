// The daemon's refusals turned into what the add dialog shows: a pattern error in the user's
// language, and the form field an error answer names.
import { t } from '../../lib/i18n.svelte';
import type { AddOptions } from './request';

export type FieldName = keyof AddOptions | 'links';

const reasons = new Set([
  'empty',
  'too_long',
  'control_char',
  'not_url',
  'space',
  'group_in_host',
  'bad_range',
  'bad_step',
  'number_too_long',
  'nested_group',
  'too_many',
  'too_large',
]);

/** At most 80 characters of a group, as the daemon cuts it in its own message. */
function shortGroup(group: string): string {
  const chars = [...group];
  return chars.length > 80 ? chars.slice(0, 80).join('') + '…' : group;
}

/** Why a pattern was refused, from the answer's reason, group and max. */
export function patternText(reason: string, group: string, max: number): string {
  if (!reasons.has(reason)) return t('add.pattern.error.other');
  // too_large's limit is in bytes; the sentence speaks of MiB.
  const limit = reason === 'too_large' ? Math.round(max / 1048576) : max;
  return t('add.pattern.error.' + reason, { group: shortGroup(group), max: limit });
}

/** The form field an error answer's `field` stands for ("items[2].url", "mirrors[1]", ...). */
export function fieldOfServer(field: string): FieldName {
  const f = field.replace(/^items\[\d+\]\.?/, '');
  const head = f.split(/[.[]/)[0] ?? '';
  if (f.startsWith('options.connections') || f.startsWith('options.maxConnections')) return 'connections';
  if (f.startsWith('options.speedLimit')) return 'speedLimit';
  if (f.startsWith('options.checksum')) return 'checksumValue';
  if (f.startsWith('options.headers')) return 'headers';
  const direct: Record<string, FieldName> = {
    dir: 'dir',
    name: 'name',
    mirrors: 'mirrors',
    headers: 'headers',
    cookies: 'cookies',
    referer: 'referer',
    priority: 'priority',
    queueId: 'queueId',
    groupId: 'groupId',
    groupName: 'groupName',
    scheduledAt: 'scheduledAt',
  };
  return direct[head] ?? 'links';
}
