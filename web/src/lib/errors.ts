// API errors as text a user reads: the answer's code (and a task error's kind) picks a sentence in
// the user's language, a refused setting is named by its label, and the daemon's own message (in
// English) stays beside it only where it adds something and holds no code: an answer's code, a
// kind, a status already said, a JSON object or a setting's key are never shown as text.
import { ApiError } from './api';
import { hasText, t } from './i18n.svelte';

const kKnown = new Set([
  'invalid_input',
  'unauthorized',
  'token_rotated',
  'forbidden',
  'not_found',
  'method_not_allowed',
  'conflict',
  'duplicate',
  'invalid_state',
  'rate_limited',
  'unavailable',
  'not_implemented',
  'internal',
  'network',
]);

// Kinds of a task error (a link checked, a download refused) that have a sentence of their own.
const kKinds = new Set([
  'not_found',
  'forbidden',
  'auth_required',
  'server_error',
  'http',
  'dns',
  'connection_refused',
  'timeout',
  'tls',
  'network',
  'offline',
  'proxy',
  'unsupported',
  'rate_limited',
]);

export interface ErrorText {
  /** The sentence in the user's language. */
  sentence: string;
  /** What the daemon's message adds, or empty. */
  detail: string;
}

/** The label of a setting or a member when a loaded catalog has one ("Port" for api.remote.port). */
export function labelOf(key: string): string {
  return hasText('settings.label.' + key) ? t('settings.label.' + key) : '';
}

/** The HTTP status a task error's message names ("not_found (404): 404 Not Found"). */
function statusIn(message: string): number {
  const m = /\((\d{3})\)/.exec(message) ?? /\b([1-5]\d\d)\b/.exec(message);
  return m ? Number(m[1]) : 0;
}

/** A task error's kind (and the HTTP status, 0 for none) as a sentence. */
export function failureText(kind: string, status = 0): string {
  if (!kKinds.has(kind)) return t('error.kind.other');
  const withStatus = `error.kind.${kind}.status`;
  return t(status && hasText(withStatus) ? withStatus : 'error.kind.' + kind, { status });
}

function sentenceOf(e: ApiError): string {
  if (e.code === 'task_error' || (e.kind && !kKnown.has(e.code))) {
    return failureText(e.kind, statusIn(e.serverMessage));
  }
  if (e.code === 'invalid_input' && e.field) {
    // A member inside a list or a record ("bandwidth.schedule[0].start") is named by the setting.
    const parts = e.field.replace(/\[\d+\]/g, '').split('.');
    for (let n = parts.length; n > 0; n--) {
      const label = labelOf(parts.slice(0, n).join('.'));
      if (label) return t('error.invalidField', { field: label });
    }
  }
  const key = kKnown.has(e.code) ? 'error.' + e.code : 'error.other';
  return t(key, { status: e.status, field: e.field });
}

// The validator's usual phrases, said in the user's language.
const kPhrases: [RegExp, string][] = [
  [/^must be between (-?\d+) and (-?\d+)$/, 'error.must.between'],
  [/^must not be empty$/, 'error.must.notEmpty'],
  [/^must not be negative$/, 'error.must.notNegative'],
  [/^must be an absolute path$/, 'error.must.absolutePath'],
  [/^must be an absolute URL$/, 'error.must.absoluteUrl'],
  [/^must be at least (-?\d+)$/, 'error.must.atLeast'],
  [/^must be at most (-?\d+)$/, 'error.must.atMost'],
];

function detailOf(e: ApiError): string {
  let msg = e.serverMessage.trim();
  // The code or kind the message starts with is what the sentence already says.
  for (const lead of [e.code, e.kind]) {
    if (!lead) continue;
    const m = new RegExp(`^${lead}(\\s*\\(\\d{3}\\))?(:\\s*|\\s+|$)`).exec(msg);
    if (m) msg = msg.slice(m[0].length).trim();
  }
  if (!msg || /^[[{]/.test(msg) || /"\w+"\s*:/.test(msg)) return '';
  // A task error whose kind was said: what is left is the status line ("404 Not Found").
  if (kKinds.has(e.kind) && /^\d{3}\b/.test(msg)) return '';
  for (const [re, key] of kPhrases) {
    const m = re.exec(msg);
    if (m) return t(key, { a: m[1] ?? '', b: m[2] ?? '' });
  }
  // Another setting named in the message is named by its label.
  msg = msg.replace(/\b[a-z]+(?:\.[a-z][A-Za-z0-9]*)+\b/g, (k) => {
    const label = labelOf(k);
    return label ? t('error.quoted', { text: label }) : k;
  });
  return msg;
}

export function errorText(e: unknown): ErrorText {
  if (e instanceof ApiError) {
    const sentence = sentenceOf(e);
    const detail = detailOf(e);
    return { sentence, detail: detail === sentence ? '' : detail };
  }
  return { sentence: t('error.other', { status: 0, field: '' }), detail: '' };
}

/** One line: the sentence, then what the daemon's message adds. */
export function errorLine(e: unknown): string {
  const { sentence, detail } = errorText(e);
  return detail ? `${sentence} — ${detail}` : sentence;
}

/** A task's or a probe's warning code as a sentence. */
export function warningText(code: string): string {
  return hasText('warning.' + code) ? t('warning.' + code) : t('warning.other');
}
