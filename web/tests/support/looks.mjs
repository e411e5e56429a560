// Checks a page of the interface shares: axe-core in both themes, and the width of a phone.
import assert from 'node:assert/strict';
import { axeFindings } from './browser.mjs';
import { waitFor } from './wait.mjs';

/** axe-core finds nothing serious or critical on the page as it stands, light and then dark. */
export async function axeInBothThemes(daemon, page) {
  for (const theme of ['light', 'dark']) {
    await daemon.api('PATCH', '/settings', { general: { theme } });
    await waitFor(async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === theme, { what: theme });
    assert.deepEqual(await axeFindings(page), [], theme);
  }
  await daemon.api('PATCH', '/settings', { general: { theme: 'light' } });
}

/** The page needs no sideways scrolling. */
export async function assertFitsWidth(page) {
  const w = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, view: window.innerWidth }));
  assert.ok(w.scroll <= w.view, `the page is ${w.scroll} px wide on a screen of ${w.view}`);
}
