// The event stream (/api/v1/events). One WebSocket per tab, authenticated with the
// `bearer.<token>` subprotocol next to `dovrik`, never with a query parameter. Events are
// handed to listeners in batches, one batch per animation frame. After a reconnect, a gap in
// the sequence numbers or an overflow close, listeners get `resync` and fetch what they show.
// On this computer a stream that ends otherwise means the daemon stopped: the session ended
// with it and is not sent again to whoever answers at the address next.
import type { ApiEvent } from './api';
import { onRemoteListener, session } from './session.svelte';

export type EventBatch = readonly ApiEvent[];
type Listener = (batch: EventBatch) => void;

const listeners = new Set<Listener>();
const resyncs = new Set<() => void>();
const closes = new Set<(code: number, reason: string) => void>();
const states = new Set<(open: boolean) => void>();
let ws: WebSocket | null = null;
let pending: ApiEvent[] = [];
let frame = 0;
let lastSeq = 0;
let everOpen = false;
let retry = 0;
let retryTimer = 0;
let stopped = true;
let segmentIds: string[] = [];

/** Receives every event, a frame's worth at a time. */
export function subscribe(fn: Listener): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

/** Called when events may have been missed: fetch again what is on screen. */
export function onResync(fn: () => void): () => void {
  resyncs.add(fn);
  return () => resyncs.delete(fn);
}

/**
 * Called when the daemon closes the stream for a reason the user should see (1008), and, on
 * this computer, when the stream ends for any reason but an overflow (1013).
 */
export function onClose(fn: (code: number, reason: string) => void): () => void {
  closes.add(fn);
  return () => closes.delete(fn);
}

/** Called when the stream opens, and when it drops and is being tried again. */
export function onStreamState(fn: (open: boolean) => void): () => void {
  states.add(fn);
  return () => states.delete(fn);
}

/** Asks for the live segment lists of these tasks (the set replaces the previous one). */
export function watchSegments(ids: string[]): void {
  segmentIds = ids.slice(0, 64);
  send({ type: 'subscribe', segments: segmentIds });
}

function send(msg: object): void {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
}

function flush(): void {
  frame = 0;
  const batch = pending;
  pending = [];
  for (const fn of listeners) fn(batch);
}

function resync(): void {
  for (const fn of resyncs) fn();
}

function onMessage(ev: MessageEvent): void {
  if (typeof ev.data !== 'string') return;
  let e: ApiEvent;
  try {
    e = JSON.parse(ev.data) as ApiEvent;
  } catch {
    return;
  }
  const seq = e.seq ?? 0;
  if (seq > 0) {
    if (lastSeq > 0 && seq > lastSeq + 1) resync();
    lastSeq = seq;
  }
  if (e.type === 'hello') return;
  pending.push(e);
  if (!frame) frame = requestAnimationFrame(flush);
}

export function connect(): void {
  stopped = false;
  if (ws || !session.token) return;
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const sock = new WebSocket(`${scheme}//${location.host}/api/v1/events`, [
    'dovrik',
    'bearer.' + session.token,
  ]);
  ws = sock;
  sock.onopen = () => {
    retry = 0;
    lastSeq = 0;
    if (segmentIds.length) send({ type: 'subscribe', segments: segmentIds });
    if (everOpen) resync();
    everOpen = true;
    for (const fn of states) fn(true);
  };
  sock.onmessage = onMessage;
  sock.onclose = (ev) => {
    if (ws === sock) ws = null;
    if (stopped) return;
    const gone = !onRemoteListener() && ev.code !== 1013;
    if (ev.code === 1008 || gone) {
      if (gone) session.clear();
      for (const fn of closes) fn(ev.code, ev.reason);
    }
    if (!session.token) return;
    if (ev.code !== 1013) for (const fn of states) fn(false);
    // Back off on repeated failures, a little: a daemon that restarts is found again soon.
    const delay = Math.min(4_000, 500 * 2 ** retry++);
    retryTimer = window.setTimeout(connect, delay);
  };
}

export function disconnect(): void {
  stopped = true;
  window.clearTimeout(retryTimer);
  const sock = ws;
  ws = null;
  sock?.close(1000);
}

/** For tests and the benchmark: whether the stream is open. */
export function streamOpen(): boolean {
  return ws?.readyState === WebSocket.OPEN;
}
