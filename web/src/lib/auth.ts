// Sign-in: a launch code from the address, a pairing token or the remote password, each traded
// for a session that ends with the daemon's run. Each exchange is tried once; its failure is
// shown by the sign-in screen.
import { api, type ApiError } from './api';
import { session } from './session.svelte';

/** What theme-init.js took out of the address before anything else ran. */
export interface Launch {
  code?: string;
  badCode?: boolean;
  pair?: string;
  view?: string;
  url?: string;
  id?: string;
  confirm?: string;
  name?: string;
  dir?: string;
}

declare global {
  interface Window {
    __dovrikLaunch?: Launch;
  }
}

export function takeLaunch(): Launch {
  const l = window.__dovrikLaunch ?? {};
  window.__dovrikLaunch = {};
  return l;
}

export type SignInFailure = { reason: 'code' | 'pair' | 'login'; error: ApiError | null };

/** Trades a launch code for a browser session (POST /auth/launch, no token sent). */
export async function exchangeLaunchCode(code: string): Promise<void> {
  session.clear();
  const answer = await api.post('/auth/launch', { body: { code } });
  session.set(answer.token, 'hash');
}

/** Trades a pairing token for a remote session (POST /auth/pair). */
export async function exchangePairing(pairingToken: string): Promise<void> {
  session.clear();
  const answer = await api.post('/auth/pair', { body: { pairingToken } });
  session.set(answer.token, 'pair');
}

/** The remote password login (POST /auth/login). */
export async function login(password: string): Promise<void> {
  session.clear();
  const answer = await api.post('/auth/login', { body: { password } });
  session.set(answer.token, 'login');
}

export async function logout(): Promise<void> {
  try {
    await api.post('/auth/logout');
  } catch {
    // The session may already be gone; signing out here still holds.
  }
  session.clear();
}
