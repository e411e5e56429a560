// Every page and dialog of the interface: text from outside shown as text under the CSP,
// French, a phone-sized screen without sideways scrolling, and axe-core with no serious or
// critical finding in either theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, faults, axeFindings } from './support/browser.mjs';
import { harness, daemon, files, browser, pages, signedIn as signIn, withBrowser, assertNoFaults, assertAnswersMatch } from './support/harness.mjs';
import { waitFor } from './support/wait.mjs';
import { catalogKeys, rawFaults, settingsKeys, visibleTexts } from './support/rawtext.mjs';

let done;
let failed;
const kMarkup = '<img src=x onerror="window.__pwned=1">';
// The daemon makes a name safe for a file system; a URL keeps its characters.
let markupName;
let markupUrl;

harness({ files: true, ready: made });

// Downloads of each kind the pages show: finished, failed, and named or linked with markup.
async function made() {
  done = await daemon.api('POST', '/tasks', { url: files.fileUrl('report.pdf', 200_000) });
  await daemon.waitTask(done.id, (t) => t.status === 'completed');
  failed = await daemon.api('POST', '/tasks', { url: files.url + '/missing/gone.zip' });
  await daemon.waitTask(failed.id, (t) => t.status === 'failed');
  markupName = (await daemon.api('POST', '/tasks', { url: files.fileUrl('markup.bin', 10), start: false, name: kMarkup })).name;
  markupUrl = (await daemon.api('POST', '/tasks', { url: files.url + '/file/m.bin?<img/src=x/onerror=window.__pwned=2>', start: false, name: 'markup-url.bin' })).url;
  assert.match(markupUrl, /<img\/src=x\/onerror=/);
}

async function signedIn(opts) {
  const page = await signIn('', opts);
  await page.getByRole('grid').waitFor();
  return page;
}

test('names and links holding markup are shown as their text; no script runs and the CSP reports nothing', async () => {
  // The layout kept in the settings' ui member adds the link column.
  await daemon.api('PATCH', '/settings', {
    ui: { downloadsTable: { columns: [{ id: 'name', width: 300 }, { id: 'url', width: 500 }, { id: 'status', width: 120 }] } },
  });
  const page = await signedIn();
  await page.getByRole('columnheader', { name: 'Link' }).waitFor();
  await page.getByRole('gridcell', { name: markupName, exact: true }).waitFor();
  await page.getByRole('gridcell', { name: markupUrl, exact: true }).waitFor();
  assert.equal(await page.locator('main img').count(), 0);
  // Its menu, details page and remove dialog carry the texts as text too.
  await page.getByRole('button', { name: `More actions for ${markupName}` }).click();
  await page.getByRole('menuitem', { name: 'Details' }).click();
  await page.getByText(markupName).first().waitFor();
  await page.goBack();
  await page.getByRole('gridcell', { name: markupUrl, exact: true }).waitFor();
  await page.getByRole('button', { name: 'More actions for markup-url.bin' }).click();
  await page.getByRole('menuitem', { name: 'Details' }).click();
  await page.getByText(markupUrl).first().waitFor();
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assertNoFaults(page);
  await daemon.api('PATCH', '/settings', { ui: { downloadsTable: null } });
});

test('French: the browser language chooses it under "auto", and general.language overrides the browser', async () => {
  await withBrowser({ locale: 'fr-FR' }, async (fr) => {
    const page = await openPage(fr);
    pages.push(page);
    await page.goto(await daemon.launchUrl());
    await page.getByRole('grid', { name: 'Téléchargements' }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'fr');
    await page.getByRole('row').filter({ hasText: 'report.pdf' }).getByText('Terminé').waitFor();
    await page.getByRole('columnheader', { name: 'Taille' }).waitFor();
    // Sizes as the command line writes them, in the French units: 200 000 bytes is "195 Kio".
    await page.getByRole('row').filter({ hasText: 'report.pdf' }).getByRole('gridcell', { name: '195 Kio', exact: true }).waitFor();
    await page.getByText(/tâches$/).waitFor();
    // A refusal in French, the server's own message beside it.
    const refused = await openPage(fr);
    pages.push(refused);
    await refused.goto(`${daemon.url}/#code=${'ab'.repeat(32)}`);
    await refused.getByText('Le lien de lancement n’a pas pu servir').waitFor();
    await refused.getByText('Dovrik n’a pas accepté la connexion.').waitFor();
    // The daemon's own words stand beside the sentence without its code.
    await refused.getByText('invalid, used or expired launch code').waitFor();
    assert.equal(await refused.getByText('unauthorized:').count(), 0);
    await refused.getByText('Ouvrez Dovrik avec « dovrik open »', { exact: false }).waitFor();
  });
  await daemon.api('PATCH', '/settings', { general: { language: 'fr' } });
  try {
    const page = await signedIn();
    await page.getByRole('button', { name: 'Ajouter' }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'fr');
    // Switched back live by a settings event.
    await daemon.api('PATCH', '/settings', { general: { language: 'en' } });
    await page.getByRole('grid', { name: 'Downloads' }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    await page.getByRole('row').filter({ hasText: 'report.pdf' }).getByRole('gridcell', { name: '195 KiB', exact: true }).waitFor();
  } finally {
    await daemon.api('PATCH', '/settings', { general: { language: 'auto' } });
  }
});

// The places of the interface, each reached as a user would and ready when its text shows.
const places = [
  { name: 'downloads', open: async () => {}, ready: (p) => p.getByRole('grid').waitFor() },
  // A primary button keeps its contrast under the pointer and with the keyboard focus.
  {
    name: 'downloads, Add hovered and focused',
    open: async (p) => {
      const add = p.getByRole('button', { name: 'Add', exact: true });
      await add.hover();
      await add.focus();
    },
    ready: (p) => waitFor(() => p.getByRole('button', { name: 'Add', exact: true }).evaluate((b) => b.matches(':hover:focus')), { what: 'the Add button hovered' }),
  },
  { name: 'add dialog', open: (p) => p.getByRole('button', { name: 'Add', exact: true }).click(), ready: (p) => p.getByRole('dialog').waitFor() },
  {
    name: 'columns dialog',
    open: async (p) => {
      // On a phone the button waits with the folded filters.
      const columns = p.getByRole('button', { name: 'Choose the columns' });
      if (!(await columns.isVisible())) await p.getByRole('button', { name: /^Filters/ }).click();
      await columns.click();
    },
    ready: (p) => p.getByRole('dialog', { name: 'Columns' }).waitFor() },
  { name: 'shortcuts dialog', open: (p) => p.getByRole('button', { name: 'Keyboard shortcuts' }).click(), ready: (p) => p.getByRole('dialog', { name: 'Keyboard shortcuts' }).waitFor() },
  { name: 'task details', open: (p) => p.goto(`${daemon.url}/task/${done.id}`), ready: (p) => p.getByRole('heading', { name: 'report.pdf' }).waitFor() },
  { name: 'failed task', open: (p) => p.goto(`${daemon.url}/task/${failed.id}`), ready: (p) => p.getByRole('heading', { name: 'gone.zip' }).waitFor() },
  { name: 'history', open: (p) => p.goto(`${daemon.url}/history`), ready: (p) => p.getByRole('heading', { level: 1 }).waitFor() },
];

for (const theme of ['light', 'dark']) {
  test(`axe-core finds nothing serious or critical on any page in the ${theme} theme`, async () => {
    await daemon.api('PATCH', '/settings', { general: { theme } });
    const page = await signedIn();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
    const report = [];
    for (const place of places) {
      await place.open(page);
      await place.ready(page);
      const found = await axeFindings(page);
      if (found.length) report.push(`${place.name}: ${JSON.stringify(found, null, 1)}`);
      await page.keyboard.press('Escape');
    }
    await page.goto(daemon.url + '/');
    await page.getByRole('grid').waitFor();
    assert.deepEqual(report, []);
    assert.deepEqual(faults(page).errors, []);
  });
}

test('the first visit gets a welcome, in the reader\'s language, until it is finished or closed once', async () => {
  await daemon.api('PATCH', '/settings', { general: { firstRunDone: false } });
  const page = await signedIn();
  const welcome = page.getByRole('dialog', { name: 'Welcome to Dovrik' });
  await welcome.getByText(`Downloads are saved in ${daemon.downloads}.`).waitFor();
  await welcome.getByRole('heading', { name: 'Downloads from your browser' }).waitFor();
  await welcome.getByRole('heading', { name: 'Your phone' }).waitFor();
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    assert.deepEqual(await axeFindings(page), [], `welcome, ${theme}`);
  }
  await page.evaluate(() => (document.documentElement.dataset.theme = 'light'));
  // Following a link ends it too, and leads there.
  await welcome.getByRole('link', { name: 'Change it in Settings › Downloads' }).click();
  await page.waitForURL(/\/settings\?section=downloads$/);
  await welcome.waitFor({ state: 'detached' });
  await waitFor(async () => (await daemon.api('GET', '/settings')).general.firstRunDone === true, { what: 'firstRunDone recorded' });
  const again = await signedIn();
  assert.equal(await again.getByRole('dialog').count(), 0, 'no welcome once it is done');

  await daemon.api('PATCH', '/settings', { general: { firstRunDone: false } });
  await withBrowser({ locale: 'fr-FR' }, async (fr) => {
    const frPage = await openPage(fr);
    pages.push(frPage);
    await frPage.goto(await daemon.launchUrl());
    const bienvenue = frPage.getByRole('dialog', { name: 'Bienvenue dans Dovrik' });
    await bienvenue.getByText(`Les téléchargements sont enregistrés dans ${daemon.downloads}.`).waitFor();
    await bienvenue.getByRole('link', { name: 'Choisir lesquels dans Paramètres › Intégration navigateur' }).waitFor();
    await bienvenue.getByRole('button', { name: 'Fermer' }).click();
    await bienvenue.waitFor({ state: 'detached' });
    await waitFor(async () => (await daemon.api('GET', '/settings')).general.firstRunDone === true, { what: 'firstRunDone recorded' });
    assert.deepEqual(faults(frPage), { csp: [], cspConsole: [], errors: [] });
  });
});

// Every page by its address, ready when its heading shows; what the check reads is there by then.
const kPaths = ['/', '/about', '/assistant', '/automation', '/credentials', '/files', '/history', '/integration', '/known-hosts', '/media', '/network', '/plugins', '/privacy', '/queues', '/remote', '/settings', '/stats', '/transfer', '/updates'];

for (const [locale, words] of [
  ['en-US', { queue: 'Main', dbSize: 'Size of the database', category: 'Compressed', dup: 'This link is already in the list of downloads.', missing: 'The server answered 404: the file was not found.', show: 'Show that download', add: 'Add' }],
  ['fr-FR', { queue: 'Principale', dbSize: 'Taille de la base de données', category: 'Archives', dup: 'Ce lien figure déjà dans la liste des téléchargements.', missing: 'Le serveur a répondu 404 : le fichier est introuvable.', show: 'Afficher ce téléchargement', add: 'Ajouter' }],
]) {
  test(`no page shows a catalog key, a setting's key, an API member name, a code or JSON (${locale})`, async () => {
    const keys = new Set([...catalogKeys(), ...settingsKeys(await daemon.api('GET', '/settings'))]);
    const ignore = [files.url, daemon.home, markupName, markupUrl, 'report.pdf', 'gone.zip', 'markup-url.bin'];
    const b = await launchBrowser({ locale });
    const report = [];
    const check = async (page, where) => {
      for (const f of rawFaults(await visibleTexts(page), keys, ignore)) report.push(`${where}: ${f}`);
    };
    try {
      // The remote access page loaded first, as `dovrik open --view remote` and a reload do.
      const page = await openPage(b);
      pages.push(page);
      await page.goto(await daemon.launchUrl('&view=remote'));
      await page.locator('main h1').waitFor();
      await page.locator('main input[type=checkbox]').first().waitFor();
      await page.locator('main [role=status]').first().waitFor();
      await check(page, 'first load of /remote');
      for (const path of [...kPaths, `/task/${done.id}`, `/task/${failed.id}`]) {
        await page.goto(daemon.url + path);
        await page.locator('main h1, main [role=grid]').first().waitFor();
        if (path === '/privacy') await page.locator('main dd').first().waitFor();
        if (path === '/queues') await page.locator('main tbody input').first().waitFor();
        if (path.startsWith('/task/')) await page.locator('main dl dd').first().waitFor();
        // A task's queue and category are named, not given by their ids.
        if (path === `/task/${failed.id}`) {
          for (const name of [words.queue, words.category]) await page.locator('main dd').filter({ hasText: new RegExp(`^${name}$`) }).waitFor();
        }
        await page.waitForLoadState('networkidle');
        await check(page, path);
      }
      assert.deepEqual(report, [], 'the pages');
      await page.goto(daemon.url + '/privacy');
      await page.getByText(words.dbSize).waitFor();
      // The seeded queue is named in the reader's language.
      await page.goto(daemon.url + '/queues');
      await waitFor(async () => (await page.locator('main tbody input').first().inputValue()) === words.queue, { what: `the main queue named ${words.queue}` });
      // The add dialog with a link another task has, then with one the server does not have.
      await page.goto(daemon.url + '/');
      await page.getByRole('grid').waitFor();
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: words.add, exact: true }).click();
      const dialog = page.getByRole('dialog');
      await dialog.locator('#add-links').fill(done.url);
      await dialog.getByText(words.dup).waitFor();
      await check(page, 'add dialog, a duplicate link');
      assert.deepEqual(report, [], 'the add dialog');
      await dialog.getByRole('link', { name: words.show }).waitFor();
      await dialog.locator('#add-links').fill(files.url + '/status/404/missing.zip');
      await dialog.getByText(words.missing, { exact: true }).waitFor();
      await check(page, 'add dialog, a link the server does not have');
    } finally {
      await b.close();
    }
    assert.deepEqual(report, []);
  });
}

test('the sign-in screen passes axe-core too', async () => {
  const page = await openPage(browser);
  pages.push(page);
  await page.goto(daemon.url + '/');
  // The tabs of this browser share the session the other tests signed in with: a browser
  // without one is what the screen is for.
  await page.evaluate(() => localStorage.removeItem('dovrik.token'));
  await page.reload();
  await page.getByText('Open Dovrik with “dovrik open”', { exact: false }).waitFor();
  assert.deepEqual(await axeFindings(page), []);
});

test('a 360×740 screen needs no sideways scrolling on any page, and the menu opens on a tap', async () => {
  await daemon.api('PATCH', '/settings', { general: { theme: 'light' } });
  const page = await signedIn({ viewport: { width: 360, height: 740 } });
  const wide = [];
  for (const place of places) {
    await place.open(page);
    await place.ready(page);
    const w = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, view: window.innerWidth }));
    if (w.scroll > w.view) wide.push(`${place.name}: ${w.scroll} > ${w.view}`);
    await page.keyboard.press('Escape');
  }
  assert.deepEqual(wide, []);
  // Zoom is not blocked, and the navigation is a button, not a hover.
  const viewport = await page.locator('meta[name=viewport]').getAttribute('content');
  assert.doesNotMatch(viewport, /user-scalable\s*=\s*no|maximum-scale/);
  await page.goto(daemon.url + '/');
  await page.getByRole('button', { name: 'Menu' }).click();
  await page.getByRole('menuitem', { name: 'History' }).click();
  await page.waitForURL(/\/history$/);
  // By keys: the menu opens on its first entry, the arrows go round every page, Escape closes it
  // and the focus is back on its button.
  const toggle = page.getByRole('button', { name: 'Menu' });
  await toggle.focus();
  await page.keyboard.press('Enter');
  const menu = page.getByRole('menu', { name: 'Main navigation' });
  await menu.waitFor();
  const current = () => page.evaluate(() => document.activeElement?.textContent?.trim());
  assert.equal(await current(), 'Downloads');
  assert.equal(await menu.getByRole('menuitem').count(), 16);
  assert.deepEqual(await axeFindings(page), [], "the phone's open menu");
  await page.keyboard.press('End');
  assert.equal(await current(), 'About');
  await page.keyboard.press('ArrowDown');
  assert.equal(await current(), 'Downloads');
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });
  assert.ok(await toggle.evaluate((el) => el === document.activeElement), 'the focus is back on the menu button');
  await page.keyboard.press('ArrowDown');
  await menu.waitFor();
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  await page.waitForURL(/\/about$/);
  await menu.waitFor({ state: 'detached' });
});

test('on a desktop screen the navigation is one row, and its menus reach every page by keys', async () => {
  for (const width of [1024, 1280, 1920]) {
    const page = await signedIn({ viewport: { width, height: 800 } });
    const nav = page.getByRole('navigation', { name: 'Main navigation' });
    const entries = await nav.locator(':scope > ul > li').evaluateAll((lis) =>
      lis.map((li) => {
        const r = li.getBoundingClientRect();
        return { name: li.textContent.trim(), top: r.top, right: r.right };
      }),
    );
    assert.deepEqual(entries.map((e) => e.name), ['Downloads', 'History', 'Queues', 'Statistics', 'Tools', 'System']);
    const outside = entries.filter((e) => e.right > width || Math.abs(e.top - entries[0].top) > 1).map((e) => e.name);
    assert.deepEqual(outside, [], `${width} px: one row inside the window`);
    const bar = await page.locator('header.app-bar').boundingBox();
    assert.ok(bar.height <= 64, `${width} px: the bar is ${bar.height} px high`);
    if (width === 1280) {
      // Each menu opens from the keys on its first entry and lists its pages; Escape gives the focus back.
      const reached = [];
      for (const group of ['Tools', 'System']) {
        const button = nav.getByRole('button', { name: group });
        await button.focus();
        await page.keyboard.press('ArrowDown');
        const menu = page.getByRole('menu', { name: group });
        await menu.waitFor();
        const items = (await menu.getByRole('menuitem').allTextContents()).map((s) => s.trim());
        assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), items[0]);
        await page.keyboard.press('End');
        assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), items.at(-1));
        await page.keyboard.press('Escape');
        await menu.waitFor({ state: 'detached' });
        assert.ok(await button.evaluate((el) => el === document.activeElement), `${group}: the focus is back on its button`);
        reached.push(...items);
      }
      assert.equal(reached.length + 4, 16, reached.join(', '));
      // A page of a menu: Enter goes there and its menu's button is marked.
      await nav.getByRole('button', { name: 'System' }).focus();
      await page.keyboard.press('Enter');
      await page.getByRole('menu', { name: 'System' }).waitFor();
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('Enter');
      await page.waitForURL(/\/about$/);
      assert.match(await nav.getByRole('button', { name: 'System' }).getAttribute('class'), /current/);
      await nav.getByRole('button', { name: 'System' }).click();
      assert.equal(await page.getByRole('menu', { name: 'System' }).locator('[aria-current=page]').textContent().then((s) => s.trim()), 'About');
      assert.deepEqual(await axeFindings(page), [], 'an open menu of the bar');
    }
    await page.close();
  }
});

test('every API answer the pages received matches the OpenAPI document', assertAnswersMatch);
