// Requests the typed client does not make: a form upload and an answer kept as a file.
import { errorOf, unreachable } from '../../lib/api';
import { session } from '../../lib/session.svelte';

export async function raw(method: string, path: string, body?: BodyInit): Promise<Response> {
  const headers: Record<string, string> = { Accept: 'application/json' };
  const token = session.token;
  if (token) headers.Authorization = 'Bearer ' + token;
  let res: Response;
  try {
    res = await fetch('/api/v1' + path, { method, headers, body, credentials: 'omit', cache: 'no-store' });
  } catch (e) {
    throw unreachable(e, !!token);
  }
  if (!res.ok) throw await errorOf(res);
  return res;
}

/** The file name the daemon gave in Content-Disposition, else the fallback. */
export function fileNameOf(res: Response, fallback: string): string {
  const m = /filename="([^"/\\]+)"/.exec(res.headers.get('Content-Disposition') ?? '');
  return m?.[1] ?? fallback;
}

/** Hands an answer to the browser as a download. */
export async function save(res: Response, fallback: string): Promise<string> {
  const name = fileNameOf(res, fallback);
  const url = URL.createObjectURL(await res.blob());
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
  return name;
}
