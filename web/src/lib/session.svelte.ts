// The tab's session: a session token of the daemon's run (never the API token) and where it came
// from. It lives in sessionStorage only (never in an address, a cookie or localStorage), so it
// ends with the tab, and it is dropped as soon as the daemon is gone.
const kToken = 'dovrik.token';
const kOrigin = 'dovrik.tokenOrigin';

export type TokenOrigin = 'hash' | 'pair' | 'login';

function read(key: string): string {
  try {
    return sessionStorage.getItem(key) ?? '';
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
      sessionStorage.setItem(kToken, token);
      sessionStorage.setItem(kOrigin, origin);
    } catch {
      // Without storage the token lasts as long as the page.
    }
  }

  clear(): void {
    this.token = '';
    this.origin = '';
    try {
      sessionStorage.removeItem(kToken);
      sessionStorage.removeItem(kOrigin);
    } catch {
      // Nothing stored.
    }
  }
}

export const session = new Session();

/** The remote listener is the HTTPS one; the local listener serves plain HTTP on loopback. */
export const onRemoteListener = (): boolean => location.protocol === 'https:';
