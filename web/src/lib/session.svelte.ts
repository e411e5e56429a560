// The browser's session: a session token of the daemon's run (never the API token) and where it
// came from. On this computer it is kept in localStorage, so that every tab of the run's origin
// shares it: the origin is made for one run of the daemon and the session ends with that run, so
// nothing kept outlives what it opens. It is never in an address or a cookie, and it is dropped
// as soon as the daemon is gone. The remote listener's origin stays from run to run: its session
// is kept per tab (sessionStorage) and ends with the tab.
const kToken = 'dovrik.token';
const kOrigin = 'dovrik.tokenOrigin';

export type TokenOrigin = 'hash' | 'pair' | 'login';

/** The remote listener is the HTTPS one; the local listener serves plain HTTP on loopback. */
export const onRemoteListener = (): boolean => location.protocol === 'https:';

function store(): Storage | null {
  try {
    return onRemoteListener() ? sessionStorage : localStorage;
  } catch {
    return null;
  }
}

function read(key: string): string {
  try {
    return store()?.getItem(key) ?? '';
  } catch {
    return '';
  }
}

class Session {
  token = $state(read(kToken));
  origin = $state(read(kOrigin));

  set(token: string, origin: TokenOrigin): void {
    this.token = token;
    this.origin = origin;
    try {
      store()?.setItem(kToken, token);
      store()?.setItem(kOrigin, origin);
    } catch {
      // Without storage the token lasts as long as the page.
    }
  }

  clear(): void {
    this.token = '';
    this.origin = '';
    try {
      store()?.removeItem(kToken);
      store()?.removeItem(kOrigin);
    } catch {
      // Nothing stored.
    }
  }
}

export const session = new Session();
