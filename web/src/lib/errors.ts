// API errors as text a user reads: the answer's code (and a task error's kind) picks a sentence in
// the user's language, and the daemon's own message (in English) stays beside it only where it
// adds something and holds no code: an answer's code, a kind, a status already said or a JSON
// object are never shown as text. A refused setting is said by the settings page
// (pages/settings/refusal.ts), whose texts name the settings.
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

export interface ErrorText {
  /** The sentence in the user's language. */
  sentence: string;
  /** What the daemon's message adds, or empty. */
  detail: string;
}

/** The HTTP status a task error's message names ("not_found (404): 404 Not Found"). */
function statusIn(message: string): number {
  const m = /\((\d{3})\)/.exec(message) ?? /\b([1-5]\d\d)\b/.exec(message);
  return m ? Number(m[1]) : 0;
}

/** A task error's kind (and the HTTP status, 0 for none) as a sentence. */
export function failureText(kind: string, status = 0): string {
  // The kinds' texts come with the pages that show task errors (pages/failures).
  if (!hasText('error.kind.' + kind)) return t('error.kind.other');
  const withStatus = `error.kind.${kind}.status`;
  return t(status && hasText(withStatus) ? withStatus : 'error.kind.' + kind, { status });
}

function sentenceOf(e: ApiError): string {
  if (e.code === 'task_error' || (e.kind && !kKnown.has(e.code))) {
    return failureText(e.kind, statusIn(e.serverMessage));
  }
  const key = kKnown.has(e.code) ? 'error.' + e.code : 'error.other';
  return t(key, { status: e.status, field: e.field });
}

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
  if (e.kind && hasText('error.kind.' + e.kind) && /^\d{3}\b/.test(msg)) return '';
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

