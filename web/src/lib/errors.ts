// API errors as sentences in the user's language: the error code picks the sentence, and the
// server's own message stands beside it (it names the detail, in English).
import { ApiError } from './api';
import { t } from './i18n.svelte';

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
  /** The server's message, shown as it came (may be empty). */
  detail: string;
}

export function errorText(e: unknown): ErrorText {
  if (e instanceof ApiError) {
    const key = kKnown.has(e.code) ? 'error.' + e.code : 'error.other';
    const sentence = t(key, { status: e.status, field: e.field });
    const detail = e.field ? `${e.serverMessage} (${e.field})` : e.serverMessage;
    return { sentence, detail };
  }
  return { sentence: t('error.other', { status: 0, field: '' }), detail: String(e) };
}

/** One line: the sentence, then the server's message. */
export function errorLine(e: unknown): string {
  const { sentence, detail } = errorText(e);
  return detail && detail !== sentence ? `${sentence} — ${detail}` : sentence;
}
