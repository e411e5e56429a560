// What the tests of the tool pages (import and export, plug-ins, assistant, updates, desktop
// integration, SFTP host keys, about) share: opening a page by its view name, the phone-sized screen, and the checks that the page raised no fault.
import { openPage } from './support/browser.mjs';
import { assertFitsWidth } from './support/looks.mjs';
import { pages } from './support/harness.mjs';

export { assertNoFaults, assertAnswersMatch } from './support/harness.mjs';

/** A signed-in page showing the page `view`, once its level-one heading `title` is there. */
// `checked` false leaves a page out of that check: its validator reads a non-JSON answer (an
// export as CSV or text) as a missing JSON body.
export async function openTool(browser, daemon, view, title, { viewport, checked = true } = {}) {
  const page = await openPage(browser, { viewport });
  if (checked) pages.push(page);
  await page.goto(await daemon.launchUrl('&view=' + view));
  await page.getByRole('heading', { name: title, level: 1 }).waitFor();
  return page;
}

/** The page at 360×740 scrolls only downwards. */
export async function fitsPhone(browser, daemon, view, title) {
  const page = await openTool(browser, daemon, view, title, { viewport: { width: 360, height: 740 } });
  await assertFitsWidth(page);
  await page.close();
}

/** The answer the page got from a route (method and path without the query). */
export function answerOf(page, method, path) {
  return page.rec.answers.findLast((a) => a.method === method && a.path.split('?')[0] === '/api/v1' + path);
}
