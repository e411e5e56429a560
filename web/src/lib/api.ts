// Typed access to the daemon's API. The types come from the OpenAPI document at build time
// (src/api/schema.d.ts, made by `npm run types`); nothing here restates a record.
import type { components, paths } from '../api/schema';
import { onRemoteListener, session } from './session.svelte';

export type Schemas = components['schemas'];
export type Task = Schemas['Task'];
export type TaskPage = Schemas['TaskPage'];
export type GlobalStats = Schemas['GlobalStats'];
export type Settings = Schemas['Settings'];
export type ApiEvent = Schemas['Event'];

type Method = 'get' | 'post' | 'put' | 'patch' | 'delete';
type PathKey = keyof paths;
type Op<P extends PathKey, M extends Method> = paths[P] extends infer I
  ? I extends Record<M, infer O>
    ? O extends { responses: unknown }
      ? O
      : never
    : never
  : never;
type JsonOf<R> = R extends { content: { 'application/json': infer T } } ? T : void;
type OkOf<O> = O extends { responses: infer R }
  ? 200 extends keyof R
    ? JsonOf<R[200]>
    : 201 extends keyof R
      ? JsonOf<R[201]>
      : void
  : never;
type BodyOf<O> = O extends { requestBody?: { content: infer C } }
  ? C extends { 'application/json': infer B }
    ? B
    : never
  : never;
type ParamsOf<O, K extends 'query' | 'path'> = O extends { parameters: { [k in K]?: infer Q } }
  ? NonNullable<Q>
  : never;

export type MethodsOf<P extends PathKey> = {
  [M in Method]: Op<P, M> extends never ? never : M;
}[Method];

export interface CallOptions<O> {
  query?: ParamsOf<O, 'query'> | Record<string, string | number | boolean | undefined>;
  path?: ParamsOf<O, 'path'>;
  body?: BodyOf<O>;
  /** Content type of the body; merge patches of the settings use application/merge-patch+json. */
  contentType?: string;
  signal?: AbortSignal;
}

/** An error answer of the API: the error code, the server's message and the field it names. */
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    readonly serverMessage: string,
    readonly field = '',
    readonly kind = '',
    /** The whole error body, for members some routes add (existingId, reason, group, max). */
    readonly body: Record<string, unknown> = {},
  ) {
    super(serverMessage || code);
    this.name = 'ApiError';
  }
}

const base = '/api/v1';

function buildUrl(path: string, opts: { query?: object; path?: object } | undefined): string {
  let p = path;
  if (opts?.path) {
    for (const [k, v] of Object.entries(opts.path)) {
      p = p.replace(`{${k}}`, encodeURIComponent(String(v)));
    }
  }
  let url = base + p;
  if (opts?.query) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(opts.query)) {
      if (v === undefined || v === null || v === '') continue;
      if (Array.isArray(v)) {
        if (v.length) q.set(k, v.join(','));
      } else q.set(k, String(v));
    }
    const s = q.toString();
    if (s) url += '?' + s;
  }
  return url;
}

/**
 * Listeners told when the daemon refuses the token (401), or, on this computer, when it no longer
 * answers (code "network"): the sign-in screen comes back.
 */
const unauthorized = new Set<(e: ApiError) => void>();
export function onUnauthorized(fn: (e: ApiError) => void): () => void {
  unauthorized.add(fn);
  return () => unauthorized.delete(fn);
}

/**
 * A call that reached nothing. On this computer the daemon is gone, and whoever binds its port
 * next is not to get the session: it is dropped before any other call sends it.
 */
export function unreachable(e: unknown, hadToken: boolean): ApiError {
  const err = new ApiError(0, 'network', (e as Error).message);
  if (hadToken && !onRemoteListener()) {
    session.clear();
    for (const fn of unauthorized) fn(err);
  }
  return err;
}

export async function errorOf(res: Response): Promise<ApiError> {
  let code = 'http_' + res.status;
  let message = '';
  let field = '';
  let kind = '';
  let whole: Record<string, unknown> = {};
  try {
    const body = (await res.json()) as Partial<Schemas['Error']>;
    if (body && typeof body === 'object') whole = body as Record<string, unknown>;
    code = body.error || code;
    message = body.message || '';
    field = body.field || '';
    kind = body.kind || '';
  } catch {
    message = res.statusText;
  }
  return new ApiError(res.status, code, message, field, kind, whole);
}

/**
 * Calls one route of the API with the session's token. The path is the document's path
 * without /api/v1 ("/tasks/{id}"); the answer is typed from the document.
 */
export async function call<P extends PathKey, M extends MethodsOf<P>>(
  method: M,
  path: P,
  opts?: CallOptions<Op<P, M>>,
): Promise<OkOf<Op<P, M>>> {
  const headers: Record<string, string> = { Accept: 'application/json' };
  const token = session.token;
  if (token) headers.Authorization = 'Bearer ' + token;
  let body: string | undefined;
  if (opts?.body !== undefined) {
    headers['Content-Type'] = opts.contentType ?? 'application/json';
    body = JSON.stringify(opts.body);
  }
  let res: Response;
  try {
    res = await fetch(buildUrl(path, opts as { query?: object; path?: object }), {
      method: method.toUpperCase(),
      headers,
      body,
      signal: opts?.signal,
      credentials: 'omit',
      cache: 'no-store',
    });
  } catch (e) {
    if ((e as Error).name === 'AbortError') throw e;
    throw unreachable(e, !!token);
  }
  if (!res.ok) {
    const err = await errorOf(res);
    if (res.status === 401 && token) for (const fn of unauthorized) fn(err);
    throw err;
  }
  if (res.status === 204) return undefined as OkOf<Op<P, M>>;
  const type = res.headers.get('Content-Type') ?? '';
  if (!type.includes('json')) return (await res.text()) as unknown as OkOf<Op<P, M>>;
  return (await res.json()) as OkOf<Op<P, M>>;
}

export const api = {
  get: <P extends PathKey>(path: P, opts?: CallOptions<Op<P, 'get'>>) =>
    call<P, 'get' & MethodsOf<P>>('get' as 'get' & MethodsOf<P>, path, opts as never),
  post: <P extends PathKey>(path: P, opts?: CallOptions<Op<P, 'post'>>) =>
    call<P, 'post' & MethodsOf<P>>('post' as 'post' & MethodsOf<P>, path, opts as never),
  put: <P extends PathKey>(path: P, opts?: CallOptions<Op<P, 'put'>>) =>
    call<P, 'put' & MethodsOf<P>>('put' as 'put' & MethodsOf<P>, path, opts as never),
  patch: <P extends PathKey>(path: P, opts?: CallOptions<Op<P, 'patch'>>) =>
    call<P, 'patch' & MethodsOf<P>>('patch' as 'patch' & MethodsOf<P>, path, opts as never),
  delete: <P extends PathKey>(path: P, opts?: CallOptions<Op<P, 'delete'>>) =>
    call<P, 'delete' & MethodsOf<P>>('delete' as 'delete' & MethodsOf<P>, path, opts as never),
};
