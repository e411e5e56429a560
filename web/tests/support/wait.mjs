// Waiting on a condition, never on time: the bound only turns a fault into a failure.
export async function waitFor(check, { what = 'a condition', timeout = 30_000, detail } = {}) {
  const end = Date.now() + timeout;
  let delay = 10;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}${detail ? ': ' + detail() : ''}`);
    }
    await new Promise((r) => setTimeout(r, delay));
    delay = Math.min(200, delay * 2);
  }
}
